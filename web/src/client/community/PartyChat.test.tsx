import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { RealtimeModule } from '../realtime';
import { CommunityProvider, useCommunity } from './CommunityProvider';
import { PartyBoardView } from './PartyBoardView';
import { CLOSED_SENTENCE } from './chat';
import { PartyChat } from './PartyChat';
import { installFakeService, ok, problem } from './testService';
import { WorkspaceContext } from '../workspace/context';
import type { WorkspaceApi } from '../workspace/context';
import { DesktopNotices } from './desktopNotices';
import type { Notice } from './desktopNotices';
import type { Answer, Routes } from './testService';

const HOST = 'host0000000000000000001';
const GUEST = 'guest000000000000000002';
const PARTY = 'post00000000000000000001';
const MESSAGES = `GET /api/lfg/posts/${PARTY}/messages`;
const GRANT = `POST /api/lfg/posts/${PARTY}/realtime-token`;

const party = {
  id: PARTY,
  title: 'Duo for gold',
  message: 'Chill games',
  platform: 'eun1',
  language: 'English',
  expiresAt: new Date(Date.now() + 25 * 60_000).toISOString(),
  partySize: 2,
  members: [
    { profileId: HOST, profile: { handle: 'Host_One' }, role: 'HOST' },
    { profileId: GUEST, profile: { handle: 'Guest_Two' }, role: 'MEMBER' },
  ],
  author: { handle: 'Host_One' },
  authorId: HOST,
  viewerIsMember: true,
  request: null,
};

function message(id: string, authorId: string, body: string) {
  return {
    id,
    authorId,
    author: { handle: authorId === HOST ? 'Host_One' : 'Guest_Two' },
    body,
    createdAt: '2026-01-01T10:00:00Z',
  };
}

const neverLoaded = vi.fn(() => Promise.reject(new Error('not in this test')));

const SESSION = 'GET /api/desktop/v2/auth/session';

// Stands in for My account's "Refresh account" button.
function RefreshButton() {
  const { refresh } = useCommunity();
  return (
    <button type="button" onClick={() => void refresh()}>
      Refresh session
    </button>
  );
}

async function openChat(
  routes: Routes,
  confirm: (q: string) => boolean = () => true,
  loadRealtime: () => Promise<RealtimeModule> = neverLoaded as unknown as () => Promise<RealtimeModule>,
) {
  const service = installFakeService({
    [SESSION]: ok({
      signedIn: true,
      profile: { id: HOST, handle: 'Host_One' },
      user: { email: 'host@example.test', emailVerified: true },
    }),
    'GET /api/lfg/posts?platform=eun1': ok({ posts: [party], requests: [], profile: { id: HOST } }),
    ...routes,
  });
  render(
    <CommunityProvider>
      <PartyBoardView />
      <RefreshButton />
      <PartyChat loadRealtime={loadRealtime} confirm={confirm} />
    </CommunityProvider>,
  );
  await service.settle();
  fireEvent.click(screen.getByRole('button', { name: 'Party chat' }));
  await service.settle();
  return service;
}

describe('PartyChat', () => {
  it('opens from the board, shows the messages and falls back to timed reads', async () => {
    const service = await openChat({
      [MESSAGES]: ok({ messages: [message('m1', GUEST, 'hi\nthere')], post: party }),
      [GRANT]: ok({ realtime: { enabled: false, retryable: false } }),
    });
    const panel = screen.getByRole('region', { name: 'Party chat: Duo for gold' });
    expect(within(panel).getByText('PRIVATE PARTY CHAT')).toBeTruthy();
    expect(within(panel).getByText('2 party members')).toBeTruthy();
    expect(within(panel).getByText('Host_One · Host')).toBeTruthy();
    expect(within(panel).getByText(/^Guest_Two · \d\d:\d\d/)).toBeTruthy();
    expect(
      within(panel).getByText('hi there', { normalizer: (t) => t.replace('\n', ' ') }),
    ).toBeTruthy();
    expect(
      within(panel).getByText(
        'Automatic refresh active. Realtime is unavailable; drafts stay in this app.',
      ),
    ).toBeTruthy();
    expect(neverLoaded).not.toHaveBeenCalled();

    const launcher = screen.getByRole('button', { name: 'Minimize chat', expanded: true });
    fireEvent.click(launcher);
    expect(screen.queryByRole('region', { name: 'Party chat: Duo for gold' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Party chat', expanded: false })).toBeTruthy();
    expect(service.sent().filter((r) => r.key === GRANT)).toHaveLength(1);
  });

  it('writes the times of a full log without building a date formatter per message', async () => {
    // Each formatter holds native memory the page's garbage collector does not see; the chat
    // rewrites all its times at every update, so one per message grew the web process.
    const built = vi.spyOn(Intl, 'DateTimeFormat');
    const perCall = vi.spyOn(Date.prototype, 'toLocaleTimeString');
    const log = Array.from({ length: 100 }, (_, i) => message(`m${i}`, GUEST, `line ${i}`));
    try {
      await openChat({
        [MESSAGES]: ok({ messages: log, post: party }),
        [GRANT]: ok({ realtime: { enabled: false, retryable: false } }),
      });
      const panel = screen.getByRole('region', { name: 'Party chat: Duo for gold' });
      expect(within(panel).getAllByText(/^Guest_Two · \d\d:\d\d/)).toHaveLength(100);
      expect(perCall).not.toHaveBeenCalled();
      expect(built.mock.calls.length).toBeLessThanOrEqual(1);
    } finally {
      built.mockRestore();
      perCall.mockRestore();
    }
  });

  it('says it is connecting until the channel attaches, then that the chat is live', async () => {
    type Listener = (change: { current: string; previous?: string }) => void;
    const listeners: { connection?: Listener; channel?: Listener } = {};
    class Realtime {
      connection = { on: (l: Listener) => (listeners.connection = l) };
      channels = {
        get: () => ({
          state: 'attaching',
          on: (l: Listener) => (listeners.channel = l),
          subscribe: () => Promise.resolve(),
        }),
      };
      connect() {}
      close() {}
    }
    await openChat(
      {
        [MESSAGES]: ok({ messages: [], post: party }),
        [GRANT]: ok({
          realtime: {
            enabled: true,
            retryable: true,
            channel: `private:arena-queue:${PARTY}:snapshot`,
            event: 'snapshot-invalidated',
            tokenRequest: { keyName: 'k' },
          },
        }),
      },
      () => true,
      () => Promise.resolve({ Realtime } as unknown as RealtimeModule),
    );
    const panel = screen.getByRole('region', { name: 'Party chat: Duo for gold' });
    expect(
      within(panel).getByText('Connecting to live chat… Drafts stay in this app.'),
    ).toBeTruthy();
    act(() => {
      listeners.connection?.({ previous: 'connecting', current: 'connected' });
      listeners.channel?.({ previous: 'attaching', current: 'attached' });
    });
    expect(
      within(panel).getByText('Live chat connected. Drafts are kept only while this app is open.'),
    ).toBeTruthy();
    act(() => listeners.connection?.({ previous: 'connected', current: 'disconnected' }));
    expect(
      within(panel).getByText(
        'Automatic refresh active. Realtime is unavailable; drafts stay in this app.',
      ),
    ).toBeTruthy();
  });

  it('sends the trimmed draft and shows the sent message', async () => {
    const sent: unknown[] = [];
    const service = await openChat({
      [MESSAGES]: ok({ messages: [], post: party }),
      [GRANT]: ok({ realtime: { enabled: false, retryable: false } }),
      [`POST /api/lfg/posts/${PARTY}/messages`]: (body): Answer => {
        sent.push(body);
        return ok({ message: message('m9', HOST, 'gg') });
      },
    });
    expect(screen.getByText('Say hello to your party.')).toBeTruthy();
    const send = screen.getByRole('button', { name: 'Send message' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.input(screen.getByLabelText('Message your party'), { target: { value: '  gg ' } });
    fireEvent.click(send);
    await service.settle();
    expect(sent).toEqual([{ body: 'gg' }]);
    expect(screen.getByText('gg')).toBeTruthy();
    expect((screen.getByLabelText('Message your party') as HTMLTextAreaElement).value).toBe('');
  });

  it('closes the chat when the realtime grant says the viewer left the party', async () => {
    await openChat({
      [MESSAGES]: ok({ messages: [message('m1', GUEST, 'hello')], post: party }),
      [GRANT]: problem(403, 'NOT_PARTY_MEMBER', 'You are not a member of this party.'),
    });
    expect(
      screen.getByText('This party has closed, expired, or you no longer have access.'),
    ).toBeTruthy();
    expect(screen.queryByText('hello')).toBeNull();
    expect((screen.getByLabelText('Message your party') as HTMLTextAreaElement).disabled).toBe(
      true,
    );
    expect(screen.queryByText(/Automatic refresh active|Live chat connected/)).toBeNull();
  });

  it('starts a fresh panel when a party whose panel closed is opened again', async () => {
    const service = await openChat({
      [MESSAGES]: ok({ messages: [message('m1', GUEST, 'hello')], post: party }),
      [GRANT]: problem(403, 'NOT_PARTY_MEMBER', 'You are not a member of this party.'),
    });
    expect(screen.getByText(CLOSED_SENTENCE)).toBeTruthy();
    // The 403 passed: the viewer is back in the party and the viewer opens it from the board again.
    service.routes[GRANT] = ok({ realtime: { enabled: false, retryable: false } });
    const board = screen.getByRole('region', { name: /Better together/ });
    fireEvent.click(within(board).getByRole('button', { name: 'Party chat' }));
    await service.settle();
    expect(screen.queryByText(CLOSED_SENTENCE)).toBeNull();
    expect(screen.getByText('hello')).toBeTruthy();
    expect((screen.getByLabelText('Message your party') as HTMLTextAreaElement).disabled).toBe(
      false,
    );
  });

  it('lets the host remove a member after confirming', async () => {
    const confirm = vi.fn(() => true);
    const service = await openChat(
      {
        [MESSAGES]: ok({ messages: [], post: party }),
        [GRANT]: ok({ realtime: { enabled: false, retryable: false } }),
        [`DELETE /api/lfg/posts/${PARTY}/members/${GUEST}`]: ok({ success: true }),
      },
      confirm,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await service.settle();
    expect(confirm).toHaveBeenCalledWith('Remove this player from the party?');
    expect(screen.getByText('1 party members')).toBeTruthy();
  });

  it('goes away when the session turns out to be signed out', async () => {
    const service = await openChat({
      [MESSAGES]: ok({ messages: [], post: party }),
      [GRANT]: ok({ realtime: { enabled: false, retryable: false } }),
    });
    expect(screen.getByRole('button', { name: 'Minimize chat', expanded: true })).toBeTruthy();
    service.routes[SESSION] = ok({ signedIn: false });
    fireEvent.click(screen.getByRole('button', { name: 'Refresh session' }));
    await service.settle();
    expect(document.querySelector('.cq-chat-launcher')).toBeNull();
    expect(document.querySelector('#party-chat-panel')).toBeNull();
  });

  it("raises a desktop notification for another member's new message, and its click opens the panel", async () => {
    const shown: Notice[] = [];
    const clicks: (() => void)[] = [];
    const notices = new DesktopNotices({
      enabled: () => true,
      focused: () => false,
      show: (notice, onClick) => {
        shown.push(notice);
        clicks.push(onClick);
        return { close: () => undefined };
      },
    });
    const first = [message('m1', GUEST, 'hello')];
    const service = installFakeService({
      [SESSION]: ok({
        signedIn: true,
        profile: { id: HOST, handle: 'Host_One' },
        user: { email: 'host@example.test', emailVerified: true },
      }),
      'GET /api/lfg/posts?platform=eun1': ok({
        posts: [party],
        requests: [],
        profile: { id: HOST },
      }),
      [MESSAGES]: ok({ messages: first, post: party }),
      [GRANT]: ok({ realtime: { enabled: false, retryable: false } }),
    });
    const workspace = { notices } as unknown as WorkspaceApi;
    render(
      <WorkspaceContext.Provider value={workspace}>
        <CommunityProvider>
          <PartyBoardView />
          <PartyChat loadRealtime={neverLoaded as unknown as () => Promise<RealtimeModule>} />
        </CommunityProvider>
      </WorkspaceContext.Provider>,
    );
    await service.settle();
    fireEvent.click(screen.getByRole('button', { name: 'Party chat' }));
    await service.settle();
    fireEvent.click(screen.getByRole('button', { name: 'Minimize chat', expanded: true }));
    // What the chat showed when it opened is not news.
    expect(shown).toEqual([]);

    // The guest writes and the host answers; the next read brings both.
    service.routes[MESSAGES] = ok({
      messages: [...first, message('m2', GUEST, 'ready?'), message('m3', HOST, 'yes')],
      post: party,
    });
    document.dispatchEvent(new Event('visibilitychange'));
    await service.settle();
    expect(shown).toEqual([
      {
        tag: 'party-chat',
        title: 'New message in Duo for gold',
        body: 'Guest_Two wrote in your party chat.',
      },
    ]);

    clicks[0]?.();
    await service.settle();
    expect(screen.getByRole('region', { name: 'Party chat: Duo for gold' })).toBeTruthy();
  });
});
