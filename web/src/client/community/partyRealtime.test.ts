import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RealtimeModule } from '../realtime';
import type { DesktopResponse } from '../transport';
import {
  endpointOptions,
  partyChannelName,
  reconnectDelay,
  subscribePartyRealtime,
} from './partyRealtime';
import type { LiveStatus } from './partyRealtime';

const PARTY = 'party0000000000000001';

type Listener<T> = (value: T) => void;

// A stand-in for the Ably module with just what the subscription uses; the test plays the
// service's side by firing state changes and messages.
interface Change {
  current: string;
  previous: string;
}

class FakeChannel {
  state = 'initialized';
  stateListeners: Listener<Change>[] = [];
  messageListeners = new Map<string, Listener<{ data?: unknown }>>();
  constructor(readonly name: string) {}
  on(listener: Listener<Change>) {
    this.stateListeners.push(listener);
  }
  subscribe(event: string, listener: Listener<{ data?: unknown }>) {
    this.messageListeners.set(event, listener);
    return Promise.resolve();
  }
  moveTo(current: string) {
    const previous = this.state;
    this.state = current;
    for (const listener of this.stateListeners) listener({ current, previous });
  }
  publish(event: string, data: unknown) {
    this.messageListeners.get(event)?.({ data });
  }
}

class FakeRealtime {
  static instances: FakeRealtime[] = [];
  // Like the real module's platform layer, through which every client it makes listens to the
  // window for the rest of the page's life.
  static Platform = {
    Config: {
      addEventListener: (type: string, listener: EventListener) =>
        globalThis.addEventListener(type, listener),
    },
  };
  connectionListeners: Listener<Change>[] = [];
  connectionNow = 'initialized';
  channel: FakeChannel | null = null;
  connected = false;
  closed = false;
  heardOnline = 0;
  constructor(readonly options: Record<string, unknown>) {
    FakeRealtime.instances.push(this);
    FakeRealtime.Platform.Config.addEventListener('online', () => (this.heardOnline += 1));
  }
  connection = {
    on: (listener: Listener<Change>) => this.connectionListeners.push(listener),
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
  // The real client reports a renewal as a change from "connected" to "connected".
  connectionState(current: string) {
    const previous = this.connectionNow;
    this.connectionNow = current;
    for (const listener of this.connectionListeners) listener({ current, previous });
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
    endpoint: 'wss://realtime.example.test:8443',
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
      tlsPort: 8443,
      disableConnectivityCheck: true,
      wsConnectivityCheckUrl: 'wss://realtime.example.test:8443',
    });
    expect(client.connected).toBe(true);
    expect(client.channel?.name).toBe('private:arena-queue:party0000000000000001:snapshot');
    // The first token is the grant's own; later ones come from new grants.
    expect(await client.token()).toEqual({ error: null, token: { keyName: 'k', nonce: 'n1' } });

    client.connectionState('connected');
    channelOf(client).moveTo('attached');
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

  it.each([
    ['an origin with a port', 'wss://127.0.0.1:47831', { endpoint: '127.0.0.1', tlsPort: 47831 }],
    [
      'an origin on the default port',
      'wss://main.realtime.ably.net',
      { endpoint: 'main.realtime.ably.net' },
    ],
  ])('keeps the client on %s and off every host of its own', (_name, origin, expected) => {
    const options = endpointOptions(origin);
    expect(options).toEqual({
      ...expected,
      disableConnectivityCheck: true,
      wsConnectivityCheckUrl: origin,
    });
  });

  it('treats a renewal as the same connection and a returning connection as live again', async () => {
    const s = subscribe([grant()]);
    await vi.advanceTimersByTimeAsync(0);
    const client = onlyClient();
    const channel = channelOf(client);
    client.connectionState('connecting');
    channel.moveTo('attaching');
    client.connectionState('connected');
    channel.moveTo('attached');
    expect(s.statuses()).toEqual(['connecting', 'connecting', 'connecting', 'live']);
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(2);

    // Two renewals in place: the state stays "connected" and nothing is read.
    client.connectionState('connected');
    client.connectionState('connected');
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(2);
    expect(s.statuses().at(-1)).toBe('live');

    // A dropped transport that resumes keeps its channel attached without a channel event.
    client.connectionState('disconnected');
    client.connectionState('connecting');
    client.connectionState('connected');
    expect(s.statuses().slice(-3)).toEqual(['fallback', 'connecting', 'live']);
    expect(s.handlers.invalidate).toHaveBeenCalledTimes(3);
    s.stop();
  });

  it.each([
    ['the connection', (client: FakeRealtime) => client.connectionState('failed')],
    ['the channel', (client: FakeRealtime) => channelOf(client).moveTo('failed')],
  ])('starts over on its own back-off when %s fails for good', async (_name, fail) => {
    const s = subscribe([grant()]);
    await vi.advanceTimersByTimeAsync(0);
    const first = onlyClient();
    first.connectionState('connected');
    channelOf(first).moveTo('attached');
    fail(first);
    expect(first.closed).toBe(true);
    expect(s.statuses().at(-1)).toBe('fallback');
    // The closed client's own farewell events change nothing any more.
    first.connectionState('closed');
    expect(s.statuses().at(-1)).toBe('fallback');

    await vi.advanceTimersByTimeAsync(4_999);
    expect(FakeRealtime.instances).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.requestGrant).toHaveBeenCalledTimes(2);
    expect(FakeRealtime.instances).toHaveLength(2);
    const second = FakeRealtime.instances[1] as FakeRealtime;
    second.connectionState('connected');
    channelOf(second).moveTo('attached');
    expect(s.statuses().at(-1)).toBe('live');
    s.stop();
  });

  it('takes back the window listeners of every client it closes', async () => {
    const s = subscribe([grant()]);
    await vi.advanceTimersByTimeAsync(0);
    onlyClient().connectionState('failed');
    await vi.advanceTimersByTimeAsync(reconnectDelay(0));
    channelOf(FakeRealtime.instances[1] as FakeRealtime).moveTo('failed');
    await vi.advanceTimersByTimeAsync(reconnectDelay(1));
    expect(FakeRealtime.instances).toHaveLength(3);
    // Only the live client still listens; the two given up are no longer held by the window.
    window.dispatchEvent(new Event('online'));
    expect(FakeRealtime.instances.map((client) => client.heardOnline)).toEqual([0, 0, 1]);
    s.stop();
    window.dispatchEvent(new Event('online'));
    expect(FakeRealtime.instances.map((client) => client.heardOnline)).toEqual([0, 0, 1]);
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
