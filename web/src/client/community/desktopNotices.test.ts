import { describe, expect, it, vi } from 'vitest';
import {
  CHAT_NOTICE_TAG,
  DesktopNotices,
  MessageWatch,
  REQUEST_NOTICE_TAG,
  RequestWatch,
  chatNotice,
  requestNotice,
} from './desktopNotices';
import type { Notice } from './desktopNotices';
import type { ChatMessage, JoinRequest } from './types';

const VIEWER = 'viewer';

function message(id: string, authorId = 'guest', handle = 'Guest_Two'): ChatMessage {
  return {
    id,
    authorId,
    author: { handle },
    body: 'secret text',
    createdAt: '2026-01-01T10:00:00Z',
  };
}

function request(id: string, postId = 'p1', handle = 'Asker'): JoinRequest {
  return { id, post: { id: postId }, requester: { handle }, message: '' };
}

// A notifier whose window focus and setting the test sets, recording what it shows.
function harness() {
  const shown: Notice[] = [];
  const closed: string[] = [];
  const events: string[] = [];
  const clicks: (() => void)[] = [];
  const state = { enabled: true, focused: false };
  const notices = new DesktopNotices({
    enabled: () => state.enabled,
    focused: () => state.focused,
    show: (notice, onClick) => {
      shown.push(notice);
      events.push(`show ${notice.body}`);
      clicks.push(onClick);
      return {
        close: () => {
          closed.push(notice.tag);
          events.push(`close ${notice.body}`);
        },
      };
    },
  });
  return { notices, shown, closed, events, clicks, state };
}

describe('MessageWatch', () => {
  it('counts only messages of other members that are new since the previous read', () => {
    const watch = new MessageWatch(VIEWER);
    // The first read is what the chat already held when it opened.
    expect(watch.take([message('a'), message('b')])).toEqual([]);
    expect(watch.take([message('a'), message('b')])).toEqual([]);
    const fresh = watch.take([message('a'), message('b'), message('c'), message('d', VIEWER)]);
    expect(fresh.map((m) => m.id)).toEqual(['c']);
    // A message that scrolled out of the newest 100 and a repeat are not news.
    expect(watch.take([message('b'), message('c'), message('d', VIEWER)])).toEqual([]);
  });

  it('treats an empty first read as the starting point, not as missing data', () => {
    const watch = new MessageWatch(VIEWER);
    expect(watch.take([])).toEqual([]);
    expect(watch.take([message('a')]).map((m) => m.id)).toEqual(['a']);
  });
});

describe('RequestWatch', () => {
  it('reports requests that are new within one scope and starts afresh in another', () => {
    const watch = new RequestWatch();
    expect(watch.take('eun1:host', [request('r1')])).toEqual([]);
    expect(watch.take('eun1:host', [request('r1'), request('r2')]).map((r) => r.id)).toEqual([
      'r2',
    ]);
    // Another region's list is not news about this one, and coming back is a new start too.
    expect(watch.take('euw1:host', [request('r7')])).toEqual([]);
    expect(watch.take('eun1:host', [request('r1'), request('r2'), request('r3')])).toEqual([]);
  });
});

describe('notice texts', () => {
  it.each([
    [[message('a')], 'New message in Duo for gold', 'Guest_Two wrote in your party chat.'],
    [
      [message('a'), message('b')],
      'New messages in Duo for gold',
      'Guest_Two wrote 2 messages in your party chat.',
    ],
    [
      [message('a'), message('b', 'third', 'Third_One'), message('c')],
      'New messages in Duo for gold',
      '2 party members wrote 3 messages in your party chat.',
    ],
  ])('describes a burst of chat messages without their text', (fresh, title, body) => {
    const notice = chatNotice('Duo for gold', fresh);
    expect(notice).toEqual({ tag: CHAT_NOTICE_TAG, title, body });
    expect(notice.body).not.toContain('secret text');
  });

  it.each([
    [[request('r1')], 'Duo for gold', 'New join request', 'Asker asks to join Duo for gold.'],
    [[request('r1')], null, 'New join request', 'Asker asks to join your party.'],
    [
      [request('r1'), request('r2', 'p2')],
      'Duo for gold',
      'New join requests',
      '2 players ask to join your parties.',
    ],
  ])('describes join requests', (fresh, partyTitle, title, body) => {
    expect(requestNotice(fresh, () => partyTitle)).toEqual({
      tag: REQUEST_NOTICE_TAG,
      title,
      body,
    });
  });
});

describe('DesktopNotices', () => {
  it('collapses a burst into one notification that counts every message until the focus returns', () => {
    const { notices, shown, closed, events } = harness();
    notices.messages('Duo for gold', [message('a')], vi.fn());
    notices.messages('Duo for gold', [message('b'), message('c')], vi.fn());
    expect(shown.map((n) => [n.tag, n.body])).toEqual([
      [CHAT_NOTICE_TAG, 'Guest_Two wrote in your party chat.'],
      [CHAT_NOTICE_TAG, 'Guest_Two wrote 3 messages in your party chat.'],
    ]);
    // The older notification goes only after the newer one is there.
    expect(events).toEqual([
      'show Guest_Two wrote in your party chat.',
      'show Guest_Two wrote 3 messages in your party chat.',
      'close Guest_Two wrote in your party chat.',
    ]);

    notices.clear();
    expect(closed).toEqual([CHAT_NOTICE_TAG, CHAT_NOTICE_TAG]);
    notices.messages('Duo for gold', [message('d')], vi.fn());
    expect(shown.at(-1)?.body).toBe('Guest_Two wrote in your party chat.');
  });

  it.each([
    ['the window has the focus', { enabled: true, focused: true }],
    ['the setting is off', { enabled: false, focused: false }],
  ])('shows nothing while %s', (_, state) => {
    const h = harness();
    Object.assign(h.state, state);
    h.notices.messages('Duo for gold', [message('a')], vi.fn());
    h.notices.joinRequests([request('r1')], () => 'Duo for gold', vi.fn());
    expect(h.shown).toEqual([]);
    // Nothing kept from that time inflates the count of a later notification.
    Object.assign(h.state, { enabled: true, focused: false });
    h.notices.messages('Duo for gold', [message('b')], vi.fn());
    expect(h.shown.map((n) => n.body)).toEqual(['Guest_Two wrote in your party chat.']);
  });

  it('keeps chat and join request notifications apart and hands each click to its own opener', () => {
    const { notices, shown, clicks } = harness();
    const openChat = vi.fn();
    const openBoard = vi.fn();
    notices.messages('Duo for gold', [message('a')], openChat);
    notices.joinRequests([request('r1')], () => 'Duo for gold', openBoard);
    expect(shown.map((n) => n.tag)).toEqual([CHAT_NOTICE_TAG, REQUEST_NOTICE_TAG]);
    clicks[1]?.();
    expect(openBoard).toHaveBeenCalledOnce();
    expect(openChat).not.toHaveBeenCalled();
  });
});
