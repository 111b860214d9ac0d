import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RealtimeModule } from '../realtime';
import type { DesktopResponse } from '../transport';
import { partyChannelName, reconnectDelay, subscribePartyRealtime } from './partyRealtime';
import type { LiveStatus } from './partyRealtime';

const PARTY = 'party0000000000000001';

type Listener<T> = (value: T) => void;

// A stand-in for the Ably module with just what the subscription uses; the test plays the
// service's side by firing state changes and messages.
class FakeChannel {
  stateListeners: Listener<{ current: string }>[] = [];
  messageListeners = new Map<string, Listener<{ data?: unknown }>>();
  constructor(readonly name: string) {}
  on(listener: Listener<{ current: string }>) {
    this.stateListeners.push(listener);
  }
  subscribe(event: string, listener: Listener<{ data?: unknown }>) {
    this.messageListeners.set(event, listener);
    return Promise.resolve();
  }
  state(current: string) {
    for (const listener of this.stateListeners) listener({ current });
  }
  publish(event: string, data: unknown) {
    this.messageListeners.get(event)?.({ data });
  }
}

class FakeRealtime {
  static instances: FakeRealtime[] = [];
  connectionListeners: Listener<{ current: string }>[] = [];
  channel: FakeChannel | null = null;
  connected = false;
  closed = false;
  constructor(readonly options: Record<string, unknown>) {
    FakeRealtime.instances.push(this);
  }
  connection = {
    on: (listener: Listener<{ current: string }>) => this.connectionListeners.push(listener),
  };
  channels = {
    get: (name: string) => (this.channel ??= new FakeChannel(name)),
  };
  connect() {
    this.connected = true;
  }
  close() {
    this.closed = true;
  }
  connectionState(current: string) {
    for (const listener of this.connectionListeners) listener({ current });
  }
  // Asks the client's token callback for a token, as the real client does when it connects.
  token(): Promise<{ error: unknown; token: unknown }> {
    const callback = this.options['authCallback'] as (
      params: unknown,
      done: (error: unknown, token: unknown) => void,
    ) => void;
    return new Promise((resolve) => callback({}, (error, token) => resolve({ error, token })));
  }
}

function onlyClient(): FakeRealtime {
  expect(FakeRealtime.instances).toHaveLength(1);
  return FakeRealtime.instances[0] as FakeRealtime;
}

function channelOf(client: FakeRealtime): FakeChannel {
  if (client.channel === null) throw new Error('The client took no channel.');
  return client.channel;
}

const fakeModule = { Realtime: FakeRealtime } as unknown as RealtimeModule;

function grant(overrides: Record<string, unknown> = {}): DesktopResponse {
  return {
    status: 200,
    body: {
      realtime: {
        enabled: true,
        retryable: true,
        channel: partyChannelName(PARTY),
        event: 'snapshot-invalidated',
        tokenRequest: { keyName: 'k', nonce: 'n1' },
        ...overrides,
      },
    },
  };
}

function denied(status: number, code: string): DesktopResponse {
  return { status, body: { error: { code, message: 'No.' } } };
}

function subscribe(answers: DesktopResponse[]) {
  const requestGrant = vi.fn(() => {
    // The last answer repeats for every later request.
    const next = answers.length > 1 ? answers.shift() : answers[0];
    return next === undefined ? Promise.reject(new Error('no answer')) : Promise.resolve(next);
  });
  const loadRealtime = vi.fn(() => Promise.resolve(fakeModule));
  const handlers = {
    invalidate: vi.fn(),
    status: vi.fn<(s: LiveStatus) => void>(),
    revoked: vi.fn(),
  };
  const stop = subscribePartyRealtime(PARTY, handlers, {
    loadRealtime,
    requestGrant,
    endpoint: 'realtime.example.test',
  });
  const statuses = () => handlers.status.mock.calls.map(([status]) => status);
  return { handlers, stop, requestGrant, loadRealtime, statuses };
}

describe('subscribePartyRealtime', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeRealtime.instances = [];
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('connects with the grant, goes live when the channel attaches and debounces signals', async () => {
    const s = subscribe([grant()]);
    await vi.advanceTimersByTimeAsync(0);
    const client = onlyClient();
    expect(client.options).toMatchObject({
      transports: ['web_socket'],
      fallbackHosts: [],
      logLevel: 0,
      autoConnect: false,
      endpoint: 'realtime.example.test',
    });
    expect(client.connected).toBe(true);
    expect(client.channel?.name).toBe('private:arena-queue:party0000000000000001:snapshot');
    // The first token is the grant's own; later ones come from new grants.
    expect(await client.token()).toEqual({ error: null, token: { keyName: 'k', nonce: 'n1' } });

    client.connectionState('connected');
    channelOf(client).state('attached');
    expect(s.statuses()).toEqual(['connecting', 'live']);
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(2);

    for (let i = 0; i < 10; i += 1) channelOf(client).publish('snapshot-invalidated', { v: 1 });
    channelOf(client).publish('snapshot-invalidated', { v: 2 });
    await vi.advanceTimersByTimeAsync(99);
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(3);

    channelOf(client).publish('snapshot-invalidated', { v: 2 });
    await vi.advanceTimersByTimeAsync(500);
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(3);
    s.stop();
    expect(client.closed).toBe(true);
  });

  it('falls back and reconnects after 5 s when the grant names another channel', async () => {
    const s = subscribe([grant({ channel: 'private:arena-queue:other:snapshot' }), grant()]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.statuses()).toEqual(['connecting', 'fallback']);
    expect(s.loadRealtime).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(s.requestGrant).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.requestGrant).toHaveBeenCalledTimes(2);
    expect(FakeRealtime.instances).toHaveLength(1);
    s.stop();
  });

  it('doubles the reconnect wait up to 120 s', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 9].map(reconnectDelay)).toEqual([
      5_000, 10_000, 20_000, 40_000, 80_000, 120_000, 120_000, 120_000,
    ]);
  });

  it.each([
    [403, 'NOT_PARTY_MEMBER'],
    [401, 'SIGN_IN_REQUIRED'],
    [404, 'POST_NOT_FOUND'],
  ])('a %i %s grant answer revokes the chat without retrying', async (status, code) => {
    const s = subscribe([denied(status, code)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.handlers.revoked).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(s.requestGrant).toHaveBeenCalledTimes(1);
    expect(s.statuses()).toEqual(['connecting']);
  });

  it.each([
    ['a 403 with another code', denied(403, 'FORBIDDEN'), 2],
    ['a 503', denied(503, 'UNAVAILABLE'), 2],
    ['a disabled, retryable grant', grant({ enabled: false }), 2],
    ['a disabled grant that must not be retried', grant({ enabled: false, retryable: false }), 1],
    ['an answer without a grant', { status: 200, body: {} }, 1],
  ])('%s falls back; grant requests after 5 s: %i', async (_name, answer, requests) => {
    const s = subscribe([answer]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(s.handlers.revoked).not.toHaveBeenCalled();
    expect(s.statuses().slice(0, 2)).toEqual(['connecting', 'fallback']);
    expect(s.requestGrant).toHaveBeenCalledTimes(requests);
    s.stop();
  });

  it('answers later token requests with fresh grants and closes when one revokes access', async () => {
    const s = subscribe([
      grant(),
      grant({ tokenRequest: { nonce: 'n2' } }),
      denied(403, 'NOT_PARTY_MEMBER'),
    ]);
    await vi.advanceTimersByTimeAsync(0);
    const client = onlyClient();
    await client.token();
    expect(await client.token()).toEqual({ error: null, token: { nonce: 'n2' } });
    expect(await client.token()).toEqual({
      error: 'Realtime authorization unavailable.',
      token: null,
    });
    expect(s.handlers.revoked).toHaveBeenCalledTimes(1);
    expect(client.closed).toBe(true);
  });

  it('calls no handler after stop, not even for a grant that was in flight', async () => {
    let answer!: (response: DesktopResponse) => void;
    const handlers = { invalidate: vi.fn(), status: vi.fn(), revoked: vi.fn() };
    const stop = subscribePartyRealtime(PARTY, handlers, {
      loadRealtime: () => Promise.resolve(fakeModule),
      requestGrant: () => new Promise((resolve) => (answer = resolve)),
    });
    stop();
    answer(denied(403, 'NOT_PARTY_MEMBER'));
    await vi.advanceTimersByTimeAsync(600_000);
    expect(handlers.status.mock.calls).toEqual([['connecting']]);
    expect(handlers.revoked).not.toHaveBeenCalled();
    expect(FakeRealtime.instances).toHaveLength(0);
  });
});
