import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiStatusError } from '../transport';
import { CLOSED_SENTENCE, ChatController, mergeMessages, nextReadDelay } from './chat';
import type { ChatRequests, ChatState } from './chat';
import type { RealtimeHandlers } from './partyRealtime';
import type { ChatMessage, PartyPost } from './types';

const VIEWER = 'viewer-profile-0001';
const OTHER = 'other-profile-00002';

const party: PartyPost = {
  id: 'party0000000000000001',
  title: 'Duo for gold',
  message: '',
  platform: 'euw1',
  language: 'English',
  expiresAt: '2026-01-01T01:00:00Z',
  partySize: 2,
  members: [],
  author: { handle: 'Host' },
  authorId: VIEWER,
  viewerIsMember: true,
  request: null,
};

function message(id: string, authorId: string, minute: number, body = id): ChatMessage {
  return {
    id,
    authorId,
    author: { handle: authorId === VIEWER ? 'Me' : 'Them' },
    body,
    createdAt: new Date(Date.UTC(2026, 0, 1, 0, minute)).toISOString(),
  };
}

interface Harness {
  chat: ChatController;
  state(): ChatState;
  serve(messages: ChatMessage[]): void;
  fail(error: unknown): void;
  requests: { [K in keyof ChatRequests]: ReturnType<typeof vi.fn> };
  realtime: RealtimeHandlers;
  stopRealtime: ReturnType<typeof vi.fn>;
}

function harness({
  expanded = true,
  isHidden = (): boolean => false,
}: { expanded?: boolean; isHidden?: () => boolean } = {}): Harness {
  let answer: () => Promise<{ messages: ChatMessage[]; post: PartyPost | null }> = () =>
    Promise.resolve({ messages: [], post: null });
  let latest: ChatState | null = null;
  let realtime!: RealtimeHandlers;
  const stopRealtime = vi.fn();
  const requests = {
    read: vi.fn(() => answer()),
    send: vi.fn(),
    removeMember: vi.fn(),
  };
  const chat = new ChatController({
    party,
    viewerId: VIEWER,
    expanded,
    requests: requests as unknown as ChatRequests,
    subscribe: (_id, handlers) => {
      realtime = handlers;
      return stopRealtime;
    },
    onChange: (state) => (latest = state),
    isHidden,
  });
  return {
    chat,
    state: () => latest ?? chat.current,
    serve: (messages) => (answer = () => Promise.resolve({ messages, post: null })),
    fail: (error) => (answer = () => Promise.reject(error)),
    requests,
    get realtime() {
      return realtime;
    },
    stopRealtime,
  };
}

describe('chat rules', () => {
  it.each([
    [0, 'fallback', true, 10_000],
    [0, 'connecting', true, 10_000],
    [0, 'live', true, 30_000],
    [0, 'fallback', false, 30_000],
    [2, 'fallback', true, 40_000],
    [3, 'live', true, 120_000],
    [9, 'fallback', true, 80_000],
  ] as const)(
    '%i failures, %s, expanded %s: next read after %i ms',
    (failures, live, expanded, delay) => {
      expect(nextReadDelay(failures, live, expanded)).toBe(delay);
    },
  );

  it('merges pending own messages by time and keeps the newest 100', () => {
    const returned = Array.from({ length: 100 }, (_, i) => message(`m${i}`, OTHER, i));
    const own = message('own', VIEWER, 50);
    const merged = mergeMessages(returned, [own]);
    expect(merged).toHaveLength(100);
    expect(merged[0]?.id).toBe('m1');
    expect(merged.findIndex((m) => m.id === 'own')).toBe(50);
  });
});

describe('ChatController', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('counts only later messages of others while collapsed, and expanding clears the count', async () => {
    const h = harness({ expanded: false });
    h.serve([message('a', OTHER, 1)]);
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().unread).toBe(0);

    h.serve([message('a', OTHER, 1), message('b', OTHER, 2), message('c', VIEWER, 3)]);
    h.realtime.invalidate();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().unread).toBe(1);

    h.chat.setExpanded(true);
    expect(h.state().unread).toBe(0);
    h.serve([message('a', OTHER, 1), message('b', OTHER, 2), message('d', OTHER, 4)]);
    h.realtime.invalidate();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().unread).toBe(0);
    h.chat.stop();
  });

  it('keeps a sent message visible until a read returns it, without counting it', async () => {
    const h = harness({ expanded: false });
    h.serve([message('a', OTHER, 1)]);
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);

    const mine = message('mine', VIEWER, 2, 'hello');
    h.requests.send.mockResolvedValue(mine);
    h.chat.setDraft('  hello ');
    await h.chat.send();
    expect(h.requests.send).toHaveBeenCalledWith(party.id, 'hello');
    expect(h.state().draft).toBe('');

    // The next read does not know the message yet: it stays, after the older one.
    h.serve([message('a', OTHER, 1), message('b', OTHER, 3)]);
    h.chat.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().messages.map((m) => m.id)).toEqual(['a', 'mine', 'b']);

    h.serve([message('a', OTHER, 1), mine, message('b', OTHER, 3)]);
    h.chat.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().messages.map((m) => m.id)).toEqual(['a', 'mine', 'b']);
    expect(h.state().unread).toBe(1);
    h.chat.stop();
  });

  it('forgets an own message once newer ones push it out of the shown 100', async () => {
    const h = harness();
    h.serve([]);
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    const mine = message('mine', VIEWER, 2, 'hello');
    h.requests.send.mockResolvedValue(mine);
    h.chat.setDraft('hello');
    await h.chat.send();

    const newer = Array.from({ length: 100 }, (_, i) => message(`n${i}`, OTHER, 3 + i));
    h.serve(newer);
    h.chat.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().messages.map((m) => m.id)).not.toContain('mine');

    // A later, shorter answer (messages removed meanwhile) must not bring it back.
    h.serve([message('late', OTHER, 200)]);
    h.chat.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().messages.map((m) => m.id)).toEqual(['late']);
    h.chat.stop();
  });

  it('keeps text typed while a send was in flight', async () => {
    const h = harness();
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    let finish!: (m: ChatMessage) => void;
    h.requests.send.mockReturnValue(new Promise<ChatMessage>((resolve) => (finish = resolve)));
    h.chat.setDraft('first');
    const sending = h.chat.send();
    expect(h.state().sending).toBe(true);
    h.chat.setDraft('second thought');
    finish(message('x', VIEWER, 5, 'first'));
    await sending;
    expect(h.state()).toMatchObject({ draft: 'second thought', sending: false });
    h.chat.stop();
  });

  it('collapses invalidations during a read into one follow-up read 100 ms later', async () => {
    const h = harness();
    let release!: () => void;
    h.requests.read.mockImplementationOnce(
      () => new Promise((resolve) => (release = () => resolve({ messages: [], post: null }))),
    );
    h.chat.start();
    for (let i = 0; i < 10; i += 1) h.realtime.invalidate();
    release();
    await vi.advanceTimersByTimeAsync(99);
    expect(h.requests.read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.requests.read).toHaveBeenCalledTimes(2);
    h.chat.stop();
  });

  it('backs off after failed reads and clears the problem on the next success', async () => {
    const h = harness();
    h.fail(new Error('offline'));
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state().problem).toBe('Connection interrupted. Retrying automatically…');
    await vi.advanceTimersByTimeAsync(19_999);
    expect(h.requests.read).toHaveBeenCalledTimes(1);
    h.serve([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.requests.read).toHaveBeenCalledTimes(2);
    expect(h.state().problem).toBeNull();
    h.chat.stop();
  });

  it.each([401, 403, 404])('closes for good when a read answers %i', async (status) => {
    const h = harness();
    h.serve([message('a', OTHER, 1)]);
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    h.chat.setDraft('unsent');
    h.fail(new ApiStatusError('Gone.', status));
    h.chat.read();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state()).toMatchObject({
      closed: true,
      messages: [],
      draft: '',
      problem: CLOSED_SENTENCE,
    });
    expect(h.stopRealtime).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(h.requests.read).toHaveBeenCalledTimes(2);
  });

  it('keeps the failure text when a send finds the party gone', async () => {
    const h = harness();
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    h.requests.send.mockRejectedValue(
      new ApiStatusError('You are not a member of this party.', 403),
    );
    h.chat.setDraft('hello');
    await h.chat.send();
    expect(h.state()).toMatchObject({
      closed: true,
      draft: '',
      problem: 'You are not a member of this party.',
    });
    h.chat.stop();
  });

  it.each(['fallback', 'connecting'] as const)(
    'reads at once when realtime drops from live to %s, and closes when revoked',
    async (status) => {
      const h = harness();
      h.chat.start();
      await vi.advanceTimersByTimeAsync(0);
      h.realtime.status('live');
      h.realtime.status(status);
      await vi.advanceTimersByTimeAsync(0);
      expect(h.requests.read).toHaveBeenCalledTimes(2);
      // Settling from connecting into fallback is no new loss.
      h.realtime.status('fallback');
      await vi.advanceTimersByTimeAsync(0);
      expect(h.requests.read).toHaveBeenCalledTimes(2);
      // A revocation arrives while the client reconnects: the closed chat is not "connecting".
      h.realtime.status('connecting');
      h.realtime.revoked();
      expect(h.state()).toMatchObject({ closed: true, problem: CLOSED_SENTENCE, live: 'fallback' });
    },
  );

  it('keeps timed reads off while hidden, but reads once for each realtime signal', async () => {
    let hidden = false;
    const h = harness({ isHidden: () => hidden });
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    h.realtime.status('live');
    expect(h.requests.read).toHaveBeenCalledTimes(1);

    hidden = true;
    await vi.advanceTimersByTimeAsync(240_000);
    expect(h.requests.read).toHaveBeenCalledTimes(1);

    h.serve([message('m1', OTHER, 1)]);
    h.realtime.invalidate();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.requests.read).toHaveBeenCalledTimes(2);
    expect(h.state().messages.map((m) => m.id)).toEqual(['m1']);

    // A signal during a read still gets its follow-up read, hidden or not.
    let finish!: () => void;
    h.requests.read.mockImplementationOnce(
      () =>
        new Promise((resolve) => {
          finish = () => resolve({ messages: [message('m1', OTHER, 1)], post: null });
        }),
    );
    h.realtime.invalidate();
    await vi.advanceTimersByTimeAsync(0);
    h.realtime.invalidate();
    finish();
    await vi.advanceTimersByTimeAsync(100);
    expect(h.requests.read).toHaveBeenCalledTimes(4);

    // After the signal the timer is back to timed reads, which still wait.
    await vi.advanceTimersByTimeAsync(240_000);
    expect(h.requests.read).toHaveBeenCalledTimes(4);
    hidden = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.requests.read).toHaveBeenCalledTimes(5);
    h.chat.stop();
  });

  it('removes a member from the shown party once the service agrees', async () => {
    const withMembers: PartyPost = {
      ...party,
      members: [
        { profileId: VIEWER, profile: { handle: 'Me' }, role: 'HOST' },
        { profileId: OTHER, profile: { handle: 'Them' }, role: 'MEMBER' },
      ],
    };
    const h = harness();
    h.requests.read.mockResolvedValue({ messages: [], post: withMembers });
    h.chat.start();
    await vi.advanceTimersByTimeAsync(0);
    h.requests.removeMember.mockResolvedValue(undefined);
    await h.chat.removeMember(OTHER);
    expect(h.requests.removeMember).toHaveBeenCalledWith(party.id, OTHER);
    expect(h.state().party.members.map((m) => m.profileId)).toEqual([VIEWER]);
    h.chat.stop();
  });
});
