// The party chat's realtime invalidation: a private channel of the Ably service that only
// says "this party changed". Every signal makes the chat read the authoritative list through
// the relay; no message content ever travels over the channel. When realtime cannot be used
// the chat falls back to timed reads and this module retries with back-off.
import { isRecord } from '../../shared/isRecord';
import type { RealtimeModule } from '../realtime';
import { readApiProblem } from '../transport';
import type { DesktopResponse } from '../transport';
import { requestRealtimeGrant } from './partyApi';
import { defaultTimers } from './timers';
import type { TimerHandle, Timers } from './timers';
import { readGrant } from './types';
import type { RealtimeGrant } from './types';

export type LiveStatus = 'connecting' | 'live' | 'fallback';

export interface RealtimeHandlers {
  invalidate(): void;
  status(status: LiveStatus): void;
  revoked(): void;
}

export interface RealtimeDependencies {
  loadRealtime(): Promise<RealtimeModule>;
  requestGrant?: (partyId: string) => Promise<DesktopResponse>;
  timers?: Timers;
  // The realtime service's WebSocket origin, which the page's content policy allows (the REST
  // origin is the same host and port over https; the build refuses anything else).
  endpoint?: string;
}

export const SNAPSHOT_EVENT = 'snapshot-invalidated';
export const INVALIDATE_DEBOUNCE_MS = 100;
const REVOKING_CODES: ReadonlySet<string> = new Set([
  'SIGN_IN_REQUIRED',
  'NOT_PARTY_MEMBER',
  'POST_NOT_FOUND',
]);

export function partyChannelName(partyId: string): string {
  return `private:arena-queue:${partyId}:snapshot`;
}

export function reconnectDelay(retries: number): number {
  return Math.min(120_000, 5_000 * 2 ** Math.min(retries, 5));
}

// The part of the Ably client this module uses; the real module and the tests' fake both
// provide it.
interface StateChange {
  current: string;
  previous?: string;
}

interface ChannelLike {
  readonly state?: string;
  on(listener: (change: StateChange) => void): void;
  subscribe(event: string, listener: (message: { data?: unknown }) => void): Promise<unknown>;
}

interface ClientLike {
  connection: { on(listener: (change: StateChange) => void): void };
  channels: { get(name: string): ChannelLike };
  connect(): void;
  close(): void;
}

type AuthCallback = (error: string | null, tokenRequest: unknown) => void;

type AddListener = (
  type: string,
  listener: EventListenerOrEventListenerObject,
  options?: unknown,
) => void;

interface ClientModuleLike {
  Realtime: (new (options: Record<string, unknown>) => ClientLike) & {
    // The real module's platform layer: the page-wide functions its clients call.
    Platform?: { Config?: { addEventListener?: AddListener | null } };
  };
}

// A client together with a way to take back what it added to the page.
interface OwnedClient {
  client: ClientLike;
  release(): void;
}

// The realtime client's browser build adds "online", "offline" and "beforeunload" listeners to
// the window for every client it makes, through its platform layer, and never takes them away.
// Each one holds its client (connection manager, channels, the last transport) for the rest of
// the page's life, and this module makes a new client after every failure it gives up on, so an
// evening of dropped and denied connections would keep every client ever made. The listeners a
// client adds while it is being made are noted here and taken away when the client is closed.
function createClient(module: ClientModuleLike, options: Record<string, unknown>): OwnedClient {
  const config = module.Realtime.Platform?.Config;
  const original = config?.addEventListener;
  const added: { type: string; listener: EventListenerOrEventListenerObject; options?: unknown }[] =
    [];
  if (config !== undefined && typeof original === 'function') {
    config.addEventListener = (type, listener, listenerOptions) => {
      added.push({ type, listener, options: listenerOptions });
      original.call(globalThis, type, listener, listenerOptions);
    };
  }
  let client: ClientLike;
  try {
    client = new module.Realtime(options);
  } finally {
    if (config !== undefined && typeof original === 'function') config.addEventListener = original;
  }
  return {
    client,
    release: () => {
      for (const { type, listener, options: listenerOptions } of added.splice(0)) {
        globalThis.removeEventListener(type, listener, listenerOptions as EventListenerOptions);
      }
    },
  };
}

// The client options that keep the client on the one endpoint the content policy allows: its
// host, its port (the client would otherwise always use 443), and the connectivity checks that
// the client would otherwise send to hosts of its own when a handshake is slow, pointed at the
// same origin or switched off.
export function endpointOptions(origin: string | undefined): Record<string, unknown> {
  if (origin === undefined) return {};
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return {};
  }
  return {
    endpoint: url.hostname,
    ...(url.port !== '' ? { tlsPort: Number(url.port) } : {}),
    disableConnectivityCheck: true,
    wsConnectivityCheckUrl: url.origin,
  };
}

function settingsEndpoint(): string | undefined {
  return __QB_SETTINGS__.realtime.ws;
}

// Connection and channel states after which the client does not try again by itself.
const TERMINAL_STATES: ReadonlySet<string> = new Set(['failed']);

export function subscribePartyRealtime(
  partyId: string,
  handlers: RealtimeHandlers,
  {
    loadRealtime,
    requestGrant = requestRealtimeGrant,
    timers = defaultTimers,
    endpoint = settingsEndpoint(),
  }: RealtimeDependencies,
): () => void {
  const channelName = partyChannelName(partyId);
  let stopped = false;
  let revoked = false;
  let retries = 0;
  let owned: OwnedClient | null = null;
  let debounce: TimerHandle | undefined;
  let reconnect: TimerHandle | undefined;

  const report = (status: LiveStatus) => {
    if (!stopped) handlers.status(status);
  };

  // The current client is closed for good: nothing of it stays on the page.
  const closeClient = () => {
    if (owned === null) return;
    owned.client.close();
    owned.release();
    owned = null;
  };

  const fetchGrant = async (): Promise<RealtimeGrant | null> => {
    const response = await requestGrant(partyId);
    if (stopped) throw new Error('Chat subscription closed.');
    const code = readApiProblem(response.body)?.code;
    if (
      (response.status === 401 || response.status === 403 || response.status === 404) &&
      code !== undefined &&
      REVOKING_CODES.has(code)
    ) {
      revoked = true;
      handlers.revoked();
      closeClient();
      throw new Error('Party access is no longer available.');
    }
    if (response.status !== 200) throw new Error('Realtime temporarily unavailable.');
    const grant = readGrant(response.body);
    if (grant === null || !grant.enabled) {
      if (grant?.retryable) throw new Error('Realtime temporarily unavailable.');
      return null;
    }
    if (
      grant.channel !== channelName ||
      grant.event !== SNAPSHOT_EVENT ||
      grant.tokenRequest === null
    ) {
      throw new Error('Unexpected chat subscription.');
    }
    return grant;
  };

  const onSignal = (message: { data?: unknown }) => {
    if (stopped) return;
    if (!isRecord(message.data) || message.data['v'] !== 1) return;
    if (debounce !== undefined) return;
    debounce = timers.setTimeout(() => {
      debounce = undefined;
      if (!stopped) handlers.invalidate();
    }, INVALIDATE_DEBOUNCE_MS);
  };

  // Realtime failed in a way the client does not recover from by itself: the chat keeps its
  // timed reads and this subscription starts over later, on its own back-off.
  const retryLater = () => {
    if (stopped || revoked) return;
    report('fallback');
    const delay = reconnectDelay(retries);
    retries += 1;
    reconnect = timers.setTimeout(() => {
      reconnect = undefined;
      void connect();
    }, delay);
  };

  const connect = async (): Promise<void> => {
    if (stopped || revoked) return;
    report('connecting');
    try {
      const grant = await fetchGrant();
      if (stopped) return;
      if (grant === null) {
        // The service turned realtime off for this party: timed reads only, no retries.
        report('fallback');
        return;
      }
      const module = (await loadRealtime()) as unknown as ClientModuleLike;
      if (stopped) return;

      let firstToken: { value: unknown } | null = { value: grant.tokenRequest };
      const authCallback = (_params: unknown, callback: AuthCallback) => {
        if (stopped) {
          callback('Chat subscription closed.', null);
          return;
        }
        if (firstToken !== null) {
          const { value } = firstToken;
          firstToken = null;
          callback(null, value);
          return;
        }
        fetchGrant().then(
          (next) => {
            if (stopped || next === null) callback('Realtime is unavailable.', null);
            else callback(null, next.tokenRequest);
          },
          () => callback('Realtime authorization unavailable.', null),
        );
      };

      closeClient();
      const made = createClient(module, {
        transports: ['web_socket'],
        fallbackHosts: [],
        logLevel: 0,
        autoConnect: false,
        ...endpointOptions(endpoint),
        authCallback,
      });
      owned = made;
      const created = made.client;
      // Events of a client this subscription has already given up are no longer its business.
      const current = () => !stopped && !revoked && owned === made;
      const giveUp = () => {
        closeClient();
        retryLater();
      };
      const channel = created.channels.get(channelName);
      created.connection.on((change) => {
        if (!current()) return;
        // A renewed token raises an update of the same state: the connection and its channel
        // carried on, so nothing was missed and nothing needs reading.
        if (change.previous === change.current) return;
        if (change.current === 'connected') {
          // A connection that came back with its channel still attached is live again.
          if (channel.state === 'attached') report('live');
          handlers.invalidate();
        } else if (change.current === 'connecting') {
          report('connecting');
        } else if (TERMINAL_STATES.has(change.current)) {
          giveUp();
        } else {
          report('fallback');
        }
      });
      channel.on((change) => {
        if (!current()) return;
        if (change.current === 'attached') {
          report('live');
          retries = 0;
          handlers.invalidate();
        } else if (change.current === 'attaching') {
          report('connecting');
        } else if (TERMINAL_STATES.has(change.current)) {
          giveUp();
        } else {
          report('fallback');
        }
      });
      channel.subscribe(SNAPSHOT_EVENT, onSignal).catch(() => {
        if (current()) report('fallback');
      });
      created.connect();
    } catch {
      if (stopped || revoked) return;
      retryLater();
    }
  };

  void connect();

  return () => {
    stopped = true;
    if (debounce !== undefined) timers.clearTimeout(debounce);
    if (reconnect !== undefined) timers.clearTimeout(reconnect);
    debounce = undefined;
    reconnect = undefined;
    closeClient();
  };
}
