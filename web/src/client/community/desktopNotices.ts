// Desktop notifications for the party chat and the party board: a new message from another
// member, or a join request to one of the viewer's own parties, raises one notification while
// the workspace window is in the background. The page uses the web view's own notification
// API; the shell shows each one through the desktop's notification service and brings the
// workspace forward when it is clicked.
//
// The notifications name who wrote or asked and in which party, never the message itself: a
// desktop's notification history would otherwise keep private chat text on the device.
import type { ChatMessage, JoinRequest } from './types';

// One notification per kind: a later one of the same kind replaces the earlier one, so a burst
// of messages shows as one notification with a count.
export const CHAT_NOTICE_TAG = 'party-chat';
export const REQUEST_NOTICE_TAG = 'party-request';

export type NoticeTag = typeof CHAT_NOTICE_TAG | typeof REQUEST_NOTICE_TAG;

export interface Notice {
  tag: NoticeTag;
  title: string;
  body: string;
}

export interface ShownNotice {
  close(): void;
}

// Shows one notification and calls onClick when the user clicks it; null when the page may
// not show notifications.
export type ShowNotice = (notice: Notice, onClick: () => void) => ShownNotice | null;

export interface DesktopNoticesOptions {
  // The Settings toggle, read when something new arrives.
  enabled(): boolean;
  // Whether the workspace window has the keyboard focus; nothing is shown while it has.
  focused(): boolean;
  show?: ShowNotice;
}

function plural(count: number, one: string, many: string): string {
  return count === 1 ? one : many;
}

// What a burst of messages in one party reads as: who wrote when one person did, otherwise
// how many arrived.
export function chatNotice(partyTitle: string, fresh: readonly ChatMessage[]): Notice {
  const authors = new Set(fresh.map((message) => message.author?.handle ?? 'A party member'));
  const [only] = authors;
  const who = authors.size === 1 && only !== undefined ? only : `${authors.size} party members`;
  return {
    tag: CHAT_NOTICE_TAG,
    title: `New ${plural(fresh.length, 'message', 'messages')} in ${partyTitle}`,
    body:
      fresh.length === 1
        ? `${who} wrote in your party chat.`
        : `${who} wrote ${fresh.length} messages in your party chat.`,
  };
}

export function requestNotice(
  fresh: readonly JoinRequest[],
  titleOf: (postId: string) => string | null,
): Notice {
  const [first] = fresh;
  const title = first === undefined ? null : titleOf(first.post.id);
  if (fresh.length === 1 && first !== undefined) {
    const who = first.requester?.handle ?? 'A player';
    return {
      tag: REQUEST_NOTICE_TAG,
      title: 'New join request',
      body: title === null ? `${who} asks to join your party.` : `${who} asks to join ${title}.`,
    };
  }
  return {
    tag: REQUEST_NOTICE_TAG,
    title: 'New join requests',
    body: `${fresh.length} players ask to join your parties.`,
  };
}

let serial = 0;

// The web view's notification API. Permission is granted by the shell for the workspace's own
// origin; anywhere else (a plain browser, a refused permission) nothing is shown.
//
// Each notification gets a tag of its own, the kind followed by ":" and a number. The shell
// shows every notification of one kind under one desktop id, so a newer one replaces the older
// one on the desktop; a shared tag instead would make the web view close the older one first,
// and the desktop would take it away and show a new one rather than replace it.
export const showWithPageApi: ShowNotice = (notice, onClick) => {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return null;
  serial += 1;
  const shown = new Notification(notice.title, {
    body: notice.body,
    tag: `${notice.tag}:${serial}`,
  });
  shown.onclick = () => onClick();
  return { close: () => shown.close() };
};

// Asks once for the permission the shell grants; a page outside the shell may get a refusal,
// which simply leaves notifications off.
export function requestNoticePermission(): void {
  if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
  void Notification.requestPermission().catch(() => undefined);
}

interface Pending<T> {
  items: T[];
  shown: ShownNotice | null;
}

export class DesktopNotices {
  private readonly options: DesktopNoticesOptions;
  private readonly show: ShowNotice;
  private chat: Pending<ChatMessage> = { items: [], shown: null };
  private requests: Pending<JoinRequest> = { items: [], shown: null };

  constructor(options: DesktopNoticesOptions) {
    this.options = options;
    this.show = options.show ?? showWithPageApi;
  }

  // New messages from other members of the party whose chat is open. Messages that arrive
  // while an earlier notification is still unseen join it: the notification is replaced by
  // one that counts them all.
  messages(partyTitle: string, fresh: readonly ChatMessage[], open: () => void): void {
    if (fresh.length === 0 || !this.wanted()) return;
    this.chat.items = [...this.chat.items, ...fresh];
    this.replace(this.chat, chatNotice(partyTitle, this.chat.items), open);
  }

  joinRequests(
    fresh: readonly JoinRequest[],
    titleOf: (postId: string) => string | null,
    open: () => void,
  ): void {
    if (fresh.length === 0 || !this.wanted()) return;
    this.requests.items = [...this.requests.items, ...fresh];
    this.replace(this.requests, requestNotice(this.requests.items, titleOf), open);
  }

  // The user is back in the workspace (or turned notifications off): what was announced is
  // in front of them now, so the notifications go and the next one starts a fresh count.
  clear(): void {
    for (const pending of [this.chat, this.requests]) {
      pending.shown?.close();
      pending.shown = null;
      pending.items = [];
    }
  }

  // The newer notification is shown before the older one is taken back, so the desktop
  // replaces one with the other instead of showing nothing in between.
  private replace<T>(pending: Pending<T>, notice: Notice, open: () => void): void {
    const previous = pending.shown;
    pending.shown = this.show(notice, open);
    previous?.close();
  }

  private wanted(): boolean {
    return this.options.enabled() && !this.options.focused();
  }
}

// The messages of a chat read that are new since the previous read and written by someone
// else. The first read only shows what was already there, as the unread count does.
export class MessageWatch {
  private seen: Set<string> | null = null;

  constructor(private readonly viewerId: string) {}

  take(returned: readonly ChatMessage[]): ChatMessage[] {
    const seen = this.seen;
    this.seen = new Set(returned.map((message) => message.id));
    if (seen === null) return [];
    return returned.filter(
      (message) => !seen.has(message.id) && message.authorId !== this.viewerId,
    );
  }
}

// The join requests of a board answer that are new since the previous answer of the same
// scope. A new scope (another region or account) starts from what it first shows.
export class RequestWatch {
  private scope: string | null = null;
  private seen = new Set<string>();

  take(scope: string, requests: readonly JoinRequest[]): JoinRequest[] {
    const first = scope !== this.scope;
    const seen = this.seen;
    this.scope = scope;
    this.seen = new Set(requests.map((request) => request.id));
    if (first) return [];
    return requests.filter((request) => !seen.has(request.id));
  }
}
