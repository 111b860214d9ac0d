// One open party chat: the read loop with its back-off, the merge of this panel's own sent
// messages that a read has not returned yet, unread counting, sending and member removal.
// The view only renders the state this controller publishes.
import { errorText, isAccessLost } from '../transport';
import type { LiveStatus, RealtimeHandlers } from './partyRealtime';
import { defaultTimers, documentHidden } from './timers';
import type { TimerHandle, Timers } from './timers';
import type { ChatMessage, PartyPost } from './types';

export const MAX_MESSAGES = 100;
export const FOLLOW_UP_READ_MS = 100;
export const CLOSED_SENTENCE = 'This party has closed, expired, or you no longer have access.';
const READ_INTERRUPTED = 'Connection interrupted. Retrying automatically…';

export interface ChatState {
  messages: ChatMessage[];
  party: PartyPost;
  draft: string;
  problem: string | null;
  closed: boolean;
  sending: boolean;
  unread: number;
  live: LiveStatus;
}

export interface ChatRequests {
  read(partyId: string): Promise<{ messages: ChatMessage[]; post: PartyPost | null }>;
  send(partyId: string, body: string): Promise<ChatMessage>;
  removeMember(partyId: string, profileId: string): Promise<void>;
}

export type Subscribe = (partyId: string, handlers: RealtimeHandlers) => () => void;

// Why a read is asked for. Timed reads (and the follow-ups they ask for) wait while the document
// is hidden; a realtime signal reads once even then, so a minimized window still learns of a
// new message.
export type ReadCause = 'timed' | 'signal';

export interface ChatOptions {
  party: PartyPost;
  viewerId: string;
  expanded: boolean;
  requests: ChatRequests;
  subscribe: Subscribe;
  onChange(state: ChatState): void;
  timers?: Timers;
  isHidden?: () => boolean;
}

// The time a read waits before the next one: 30 s while realtime is live or nobody looks at
// the panel, 10 s otherwise, doubled for each of up to three failures in a row, at most 120 s.
export function nextReadDelay(failures: number, live: LiveStatus, expanded: boolean): number {
  const base = live === 'live' || !expanded ? 30_000 : 10_000;
  return Math.min(120_000, base * 2 ** Math.min(failures, 3));
}

function byCreation(a: ChatMessage, b: ChatMessage): number {
  const left = Date.parse(a.createdAt);
  const right = Date.parse(b.createdAt);
  if (Number.isNaN(left) || Number.isNaN(right)) return a.createdAt.localeCompare(b.createdAt);
  return left - right;
}

// The shown list after a read: the returned messages plus this panel's own messages that the
// read did not return yet, oldest first, the newest 100.
export function mergeMessages(
  returned: readonly ChatMessage[],
  pendingOwn: Iterable<ChatMessage>,
): ChatMessage[] {
  return [...returned, ...pendingOwn].sort(byCreation).slice(-MAX_MESSAGES);
}

export class ChatController {
  private state: ChatState;
  private readonly viewerId: string;
  private readonly requests: ChatRequests;
  private readonly subscribe: Subscribe;
  private readonly onChange: (state: ChatState) => void;
  private readonly timers: Timers;
  private readonly isHidden: () => boolean;
  private expanded: boolean;

  private ended = false;
  private inFlight = false;
  private readWanted = false;
  private signalWanted = false;
  private timer: TimerHandle | undefined;
  private failures = 0;
  private loadedOnce = false;
  private seen = new Set<string>();
  private pendingOwn = new Map<string, ChatMessage>();
  private stopRealtime: (() => void) | null = null;

  constructor(options: ChatOptions) {
    this.viewerId = options.viewerId;
    this.requests = options.requests;
    this.subscribe = options.subscribe;
    this.onChange = options.onChange;
    this.timers = options.timers ?? defaultTimers;
    this.isHidden = options.isHidden ?? documentHidden;
    this.expanded = options.expanded;
    this.state = {
      messages: [],
      party: options.party,
      draft: '',
      problem: null,
      closed: false,
      sending: false,
      unread: 0,
      live: 'connecting',
    };
  }

  get current(): ChatState {
    return this.state;
  }

  private get partyId(): string {
    return this.state.party.id;
  }

  private update(change: Partial<ChatState>): void {
    this.state = { ...this.state, ...change };
    this.onChange(this.state);
  }

  private get accepting(): boolean {
    return !this.ended && !this.state.closed;
  }

  start(): void {
    this.stopRealtime = this.subscribe(this.partyId, {
      invalidate: () => this.read('signal'),
      status: (live) => this.setLive(live),
      revoked: () => this.close(CLOSED_SENTENCE),
    });
    this.read();
  }

  stop(): void {
    this.ended = true;
    this.cancelTimer();
    this.endRealtime();
  }

  setExpanded(expanded: boolean): void {
    this.expanded = expanded;
    if (expanded && this.state.unread !== 0) this.update({ unread: 0 });
  }

  setDraft(draft: string): void {
    if (this.state.closed) return;
    this.update({ draft });
  }

  // Asks for a read now, or right after the one in flight.
  read(cause: ReadCause = 'timed'): void {
    if (!this.accepting) return;
    if (this.inFlight) {
      this.readWanted = true;
      if (cause === 'signal') this.signalWanted = true;
      return;
    }
    this.cancelTimer();
    this.inFlight = true;
    void this.runRead(cause);
  }

  private async runRead(cause: ReadCause): Promise<void> {
    if (cause === 'signal' || !this.isHidden()) {
      try {
        const answer = await this.requests.read(this.partyId);
        if (!this.accepting) return;
        this.absorb(answer.messages, answer.post);
      } catch (error) {
        if (!this.accepting) return;
        if (isAccessLost(error)) {
          this.inFlight = false;
          this.close(CLOSED_SENTENCE);
          return;
        }
        this.failures += 1;
        this.update({ problem: READ_INTERRUPTED });
      }
    }
    this.inFlight = false;
    const delay = this.readWanted
      ? FOLLOW_UP_READ_MS
      : nextReadDelay(this.failures, this.state.live, this.expanded);
    const next: ReadCause = this.signalWanted ? 'signal' : 'timed';
    this.readWanted = false;
    this.signalWanted = false;
    this.timer = this.timers.setTimeout(() => {
      this.timer = undefined;
      this.read(next);
    }, delay);
  }

  private absorb(returned: ChatMessage[], post: PartyPost | null): void {
    let fresh = 0;
    for (const message of returned) {
      // The first read only shows what was already there; later reads count what is new and
      // was written by someone else.
      if (this.loadedOnce && !this.seen.has(message.id) && message.authorId !== this.viewerId) {
        fresh += 1;
      }
      this.pendingOwn.delete(message.id);
    }
    this.seen = new Set(returned.map((message) => message.id));
    this.loadedOnce = true;
    this.failures = 0;
    const messages = mergeMessages(returned, this.pendingOwn.values());
    // An own message that newer ones pushed out of the shown 100 before a read returned it is
    // not waited for any longer: it would otherwise stay in the map, and come back into view
    // whenever a later read returned fewer messages.
    const shown = new Set(messages.map((message) => message.id));
    for (const id of [...this.pendingOwn.keys()]) {
      if (!shown.has(id)) this.pendingOwn.delete(id);
    }
    this.update({
      messages,
      party: post ?? this.state.party,
      problem: null,
      unread: this.expanded ? this.state.unread : this.state.unread + fresh,
    });
  }

  private setLive(live: LiveStatus): void {
    const previous = this.state.live;
    if (previous === live) return;
    this.update({ live });
    // Without the live channel, changes made meanwhile would wait for the slower timer. The live
    // channel can also be left for "connecting" (the client reconnecting at once), which loses it
    // just the same.
    if (previous === 'live') this.read();
  }

  // Access to the party is gone: the chat stops for good and forgets what it showed.
  private close(problem: string): void {
    if (this.state.closed) return;
    this.cancelTimer();
    this.endRealtime();
    this.pendingOwn.clear();
    // The subscription has ended for good, so whatever it last reported no longer holds.
    this.update({ closed: true, messages: [], draft: '', problem, live: 'fallback' });
  }

  async send(): Promise<void> {
    const draft = this.state.draft;
    const text = draft.trim();
    if (text === '' || this.state.sending || this.state.closed || this.ended) return;
    this.update({ sending: true, problem: null });
    try {
      const message = await this.requests.send(this.partyId, text);
      if (!this.accepting) return;
      this.pendingOwn.set(message.id, message);
      this.seen.add(message.id);
      const shown = this.state.messages.some((known) => known.id === message.id)
        ? this.state.messages
        : [...this.state.messages, message].slice(-MAX_MESSAGES);
      // Text typed while the message was on its way stays in the field.
      this.update({ messages: shown, draft: this.state.draft === draft ? '' : this.state.draft });
    } catch (error) {
      if (!this.accepting) return;
      if (isAccessLost(error)) this.close(errorText(error));
      else this.update({ problem: errorText(error) });
    } finally {
      if (!this.ended && this.state.sending) this.update({ sending: false });
    }
  }

  async removeMember(profileId: string): Promise<void> {
    if (!this.accepting) return;
    try {
      await this.requests.removeMember(this.partyId, profileId);
      if (!this.accepting) return;
      const party = this.state.party;
      this.update({
        party: { ...party, members: party.members.filter((m) => m.profileId !== profileId) },
      });
    } catch (error) {
      if (this.accepting) this.update({ problem: errorText(error) });
    }
  }

  private cancelTimer(): void {
    if (this.timer !== undefined) {
      this.timers.clearTimeout(this.timer);
      this.timer = undefined;
    }
  }

  private endRealtime(): void {
    const stop = this.stopRealtime;
    this.stopRealtime = null;
    stop?.();
  }
}
