import { createRequire } from 'node:module';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RealtimeModule } from '../realtime';
import type { DesktopResponse } from '../transport';
import { partyChannelName, subscribePartyRealtime } from './partyRealtime';
import type { LiveStatus } from './partyRealtime';

// The realtime client the workspace ships (its browser build), driven with fake timers against
// a network where every WebSocket handshake stalls. It must never reach for a host other than
// its endpoint, which is all the page's content policy allows.
const ENDPOINT = 'wss://127.0.0.1:47831';
const PARTY = 'party0000000000000001';

const opened: string[] = [];

class StalledWebSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  readyState = 0;
  binaryType = 'blob';
  onopen: (() => void) | null = null;
  onclose: ((event: { code: number; wasClean: boolean }) => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  constructor(readonly url: string) {
    opened.push(url);
  }
  send(): void {}
  close(): void {
    this.readyState = 3;
  }
}

class RecordingRequest {
  withCredentials = false;
  open(_method: string, url: string): void {
    opened.push(url);
  }
  setRequestHeader(): void {}
  send(): void {}
  abort(): void {}
}

function loadBrowserClient(): RealtimeModule {
  const require = createRequire(import.meta.url);
  return require(require.resolve('ably').replace(/ably-node\.js$/, 'ably.js')) as RealtimeModule;
}

describe('the shipped realtime client on a network that stalls the handshake', () => {
  beforeEach(() => {
    opened.length = 0;
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', StalledWebSocket);
    vi.stubGlobal('XMLHttpRequest', RecordingRequest);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('asks only its endpoint, falls back, and tries again on its own schedule', async () => {
    // The client reads the platform's timers and WebSocket when it loads, so it loads now.
    const Ably = loadBrowserClient();
    const grant: DesktopResponse = {
      status: 200,
      body: {
        realtime: {
          enabled: true,
          retryable: true,
          channel: partyChannelName(PARTY),
          event: 'snapshot-invalidated',
          // A token the client can use as is, so the only traffic is the connection itself.
          tokenRequest: {
            token: 'dev.token',
            issued: Date.now(),
            expires: Date.now() + 3_600_000,
            capability: '{}',
          },
        },
      },
    };
    const statuses: LiveStatus[] = [];
    const stop = subscribePartyRealtime(
      PARTY,
      { invalidate: vi.fn(), status: (s) => statuses.push(s), revoked: vi.fn() },
      {
        loadRealtime: () => Promise.resolve(Ably),
        requestGrant: () => Promise.resolve(grant),
        endpoint: ENDPOINT,
      },
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(opened).toHaveLength(1);
    expect(opened[0]).toMatch(/^wss:\/\/127\.0\.0\.1:47831\/\?/);
    expect(new URL(opened[0] as string).searchParams.get('v')).toBe('6');

    // Past the client's slow-handshake probe (4 s) and its connection timeout (10 s), then two
    // of its retries (every 15 s).
    await vi.advanceTimersByTimeAsync(60_000);
    const elsewhere = opened.filter((url) => !url.startsWith(`${ENDPOINT}/`) && url !== ENDPOINT);
    expect(elsewhere).toEqual([]);
    expect(opened.filter((url) => url.startsWith(`${ENDPOINT}/?`)).length).toBeGreaterThanOrEqual(
      3,
    );
    expect(statuses).toContain('fallback');
    expect(statuses.at(-1)).not.toBe('live');
    stop();
  });

  it('leaves none of its window listeners behind once a subscription stops', async () => {
    const Ably = loadBrowserClient();
    // Every listener the client hands its platform layer for the window is noted here.
    type Add = (type: string, listener: unknown, options?: unknown) => void;
    const config = (Ably.Realtime as unknown as { Platform: { Config: { addEventListener: Add } } })
      .Platform.Config;
    const original = config.addEventListener;
    const added = new Set<unknown>();
    config.addEventListener = (type, listener, options) => {
      added.add(listener);
      original.call(globalThis, type, listener, options);
    };
    const remove = vi.spyOn(globalThis, 'removeEventListener');
    const stillListening = () => {
      const removed = new Set(remove.mock.calls.map(([, listener]) => listener as unknown));
      return [...added].filter((listener) => !removed.has(listener)).length;
    };
    try {
      const grant: DesktopResponse = {
        status: 200,
        body: {
          realtime: {
            enabled: true,
            retryable: true,
            channel: partyChannelName(PARTY),
            event: 'snapshot-invalidated',
            tokenRequest: {
              token: 'dev.token',
              issued: Date.now(),
              expires: Date.now() + 3_600_000,
            },
          },
        },
      };
      for (let round = 1; round <= 3; round += 1) {
        const stop = subscribePartyRealtime(
          PARTY,
          { invalidate: vi.fn(), status: vi.fn(), revoked: vi.fn() },
          {
            loadRealtime: () => Promise.resolve(Ably),
            requestGrant: () => Promise.resolve(grant),
            endpoint: ENDPOINT,
          },
        );
        await vi.advanceTimersByTimeAsync(0);
        // The live client listens for the browser going on and off line.
        expect(stillListening()).toBeGreaterThanOrEqual(2);
        stop();
        expect(stillListening()).toBe(0);
      }
      expect(added.size).toBeGreaterThanOrEqual(6);
    } finally {
      config.addEventListener = original;
      remove.mockRestore();
    }
  });
});
