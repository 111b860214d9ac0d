import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { CommunityProvider } from './CommunityProvider';
import { PartyBoardView } from './PartyBoardView';
import { installFakeService, ok, problem } from './testService';
import { WorkspaceContext } from '../workspace/context';
import type { WorkspaceApi } from '../workspace/context';
import { DesktopNotices } from './desktopNotices';
import type { Notice } from './desktopNotices';
import type { Answer, FakeService } from './testService';

const HOST = 'host0000000000000000001';
const GUEST = 'guest000000000000000002';
const SESSION = 'GET /api/desktop/v2/auth/session';

function session(profileId: string | null): Answer {
  return profileId === null
    ? ok({ signedIn: false })
    : ok({
        signedIn: true,
        profile: { id: profileId, handle: profileId === HOST ? 'Host_One' : 'Guest_Two' },
        user: { email: 'x@example.test', emailVerified: true },
      });
}

function post(overrides: Record<string, unknown> = {}) {
  return {
    id: 'post00000000000000000001',
    title: 'Duo for gold',
    message: 'Chill games\nvoice optional',
    platform: 'euw1',
    language: 'English',
    expiresAt: new Date(Date.now() + 25 * 60_000).toISOString(),
    partySize: 2,
    members: [{ profileId: HOST, profile: { handle: 'Host_One' }, role: 'HOST' }],
    author: { handle: 'Host_One' },
    authorId: HOST,
    viewerIsMember: false,
    request: null,
    ...overrides,
  };
}

function board(viewer: string | null, posts: unknown[], requests: unknown[] = []): Answer {
  return ok({ posts, requests, profile: viewer === null ? null : { id: viewer } });
}

async function renderBoard(routes: Record<string, Answer | ((body: unknown) => Answer)>) {
  const service = installFakeService(routes);
  render(
    <CommunityProvider>
      <PartyBoardView />
    </CommunityProvider>,
  );
  await service.settle();
  return service;
}

async function chooseRegion(service: FakeService, value: string) {
  fireEvent.change(screen.getByLabelText('Region'), { target: { value } });
  await service.settle();
}

describe('PartyBoardView', () => {
  it('shows a guest the parties without any action button', async () => {
    const service = await renderBoard({
      [SESSION]: session(null),
      'GET /api/lfg/posts?platform=eun1': board(null, []),
      'GET /api/lfg/posts?platform=euw1': board(null, [post()]),
    });
    expect(screen.getByText('No open parties here yet.')).toBeTruthy();
    await chooseRegion(service, 'euw1');
    const card = screen.getByRole('listitem');
    expect(within(card).getByText('EUW1 · English')).toBeTruthy();
    expect(within(card).getByText('25 min left')).toBeTruthy();
    expect(within(card).getByText('Host_One · 1/2 in party')).toBeTruthy();
    expect(within(card).queryAllByRole('button')).toEqual([]);
    expect(screen.queryByRole('button', { name: 'Create a party' })).toBeNull();
    expect(
      screen.getByText('Open My account to sign in before creating or joining a party.'),
    ).toBeTruthy();
  });

  it('hides the previous region at once while the new one loads', async () => {
    const service = await renderBoard({
      [SESSION]: session(GUEST),
      'GET /api/lfg/posts?platform=eun1': board(GUEST, [post()]),
      'GET /api/lfg/posts?platform=kr': () => new Promise<Answer>(() => {}) as unknown as Answer,
    });
    expect(screen.getByText('Duo for gold')).toBeTruthy();
    await chooseRegion(service, 'kr');
    expect(screen.queryByText('Duo for gold')).toBeNull();
    expect(screen.getByText('Loading parties…')).toBeTruthy();
  });

  it.each([
    ['the list failed', false],
    ['a join request failed', true],
  ])(
    'shows "Loading parties…" for the next region when %s in the last one',
    async (_name, joinFails) => {
      const service = await renderBoard({
        [SESSION]: session(GUEST),
        'GET /api/lfg/posts?platform=eun1': joinFails
          ? board(GUEST, [post()])
          : problem(503, 'BOARD_DOWN', 'The board is resting.'),
        'POST /api/lfg/posts/post00000000000000000001/request': problem(
          409,
          'CONFLICT',
          'You already asked to join.',
        ),
        'GET /api/lfg/posts?platform=kr': () => new Promise<Answer>(() => {}) as unknown as Answer,
      });
      if (joinFails) {
        fireEvent.click(screen.getByRole('button', { name: 'Request to join' }));
        await service.settle();
        expect(screen.getByRole('alert').textContent).toBe('You already asked to join.');
      } else {
        expect(screen.getByText('Party list unavailable.')).toBeTruthy();
      }
      await chooseRegion(service, 'kr');
      expect(screen.getByText('Loading parties…')).toBeTruthy();
      expect(screen.queryByText('Party list unavailable.')).toBeNull();
      expect(screen.queryByRole('alert')).toBeNull();
    },
  );

  it('lets a member open the chat and a viewer ask or cancel, only for the account answered for', async () => {
    const service = await renderBoard({
      [SESSION]: session(GUEST),
      'GET /api/lfg/posts?platform=eun1': board(GUEST, [
        post({ id: 'post00000000000000000001', title: 'Open party' }),
        post({
          id: 'post00000000000000000002',
          title: 'Asked party',
          request: { id: 'req000000000000000000001', status: 'PENDING' },
        }),
        post({ id: 'post00000000000000000003', title: 'My party', viewerIsMember: true }),
      ]),
      'POST /api/lfg/requests/req000000000000000000001': ok({}),
    });
    const [open, asked, mine] = screen.getAllByRole('listitem') as [
      HTMLElement,
      HTMLElement,
      HTMLElement,
    ];
    expect(within(open).getByRole('button', { name: 'Request to join' })).toBeTruthy();
    expect(within(mine).getByRole('button', { name: 'Party chat' })).toBeTruthy();
    const lists = () => service.sent().filter((r) => r.key.startsWith('GET /api/lfg/posts')).length;
    const before = lists();
    fireEvent.click(within(asked).getByRole('button', { name: 'Cancel request' }));
    await service.settle();
    expect(
      service.sent().find((r) => r.key === 'POST /api/lfg/requests/req000000000000000000001')?.body,
    ).toEqual({ decision: 'CANCEL' });
    // The board reloads after the action.
    expect(lists()).toBe(before + 1);
  });

  it('offers nothing to act on when the answer was for another account', async () => {
    await renderBoard({
      [SESSION]: session(GUEST),
      'GET /api/lfg/posts?platform=eun1': board(HOST, [post({ viewerIsMember: true })]),
    });
    expect(within(screen.getByRole('listitem')).queryAllByRole('button')).toEqual([]);
  });

  it('shows the host the requests to decide', async () => {
    const service = await renderBoard({
      [SESSION]: session(HOST),
      'GET /api/lfg/posts?platform=eun1': board(
        HOST,
        [post({ viewerIsMember: true })],
        [
          {
            id: 'req000000000000000000009',
            post: { id: 'post00000000000000000001' },
            requester: { handle: 'Guest_Two' },
            message: 'gold pls',
          },
        ],
      ),
      'POST /api/lfg/requests/req000000000000000000009': ok({}),
    });
    const requests = screen.getByRole('list', { name: 'Join requests' });
    expect(within(requests).getByText('Guest_Two — gold pls')).toBeTruthy();
    fireEvent.click(within(requests).getByRole('button', { name: 'Accept' }));
    await service.settle();
    expect(
      service.sent().find((r) => r.key === 'POST /api/lfg/requests/req000000000000000000009')?.body,
    ).toEqual({ decision: 'ACCEPT' });
  });

  it('refuses a duo asking for two players and posts a valid party', async () => {
    const service = await renderBoard({
      [SESSION]: session(HOST),
      'GET /api/lfg/posts?platform=eun1': board(HOST, []),
      'POST /api/lfg/posts': ok({ post: {} }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Create a party' }));
    const form = screen.getByRole('form', { name: 'New party' });
    fireEvent.input(within(form).getByLabelText('Title'), { target: { value: 'Late night duo' } });
    fireEvent.input(within(form).getByLabelText('What are you looking for?'), {
      target: { value: 'Relaxed\ngames' },
    });
    fireEvent.change(within(form).getByLabelText('Players needed'), { target: { value: '2' } });
    fireEvent.submit(form);
    await service.settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'A duo has room for one teammate. Choose Trio to request two players.',
    );
    expect(service.sent().some((r) => r.key === 'POST /api/lfg/posts')).toBe(false);

    fireEvent.change(within(form).getByLabelText('Party size'), { target: { value: '3' } });
    fireEvent.click(within(form).getByLabelText('Voice chat preferred'));
    fireEvent.submit(form);
    await service.settle();
    expect(service.sent().find((r) => r.key === 'POST /api/lfg/posts')?.body).toEqual({
      title: 'Late night duo',
      message: 'Relaxed\ngames',
      platform: 'eun1',
      language: 'English',
      partySize: 3,
      playersNeeded: 2,
      expiresInMinutes: 60,
      voiceChat: true,
    });
    expect(screen.queryByRole('form', { name: 'New party' })).toBeNull();
    // The form took its focused button with it: focus is back on the button that opened it.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Create a party' }));
  });

  it('measures the minutes left of a fresh list against the present, not the last clock tick', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const start = Date.parse('2026-01-01T20:00:00Z');
      vi.setSystemTime(start);
      let posts: unknown[] = [];
      const service = await renderBoard({
        [SESSION]: session(HOST),
        'GET /api/lfg/posts?platform=eun1': () => board(HOST, posts),
      });
      // Twenty seconds later a party for sixty minutes is posted and the board reloads.
      vi.setSystemTime(start + 20_000);
      posts = [post({ expiresAt: new Date(start + 20_000 + 60 * 60_000).toISOString() })];
      fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
      await service.settle();
      expect(screen.getByText('60 min left')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('raises a desktop notification for a new join request to a party the viewer hosts', async () => {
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
    const navigate = vi.fn();
    const asked = (id: string, handle: string) => ({
      id,
      post: { id: 'post00000000000000000001' },
      requester: { handle },
      message: '',
    });
    const service = installFakeService({
      [SESSION]: session(HOST),
      'GET /api/lfg/posts?platform=eun1': board(HOST, [post()], [asked('r1', 'Early_Bird')]),
    });
    render(
      <WorkspaceContext.Provider value={{ notices, navigate } as unknown as WorkspaceApi}>
        <CommunityProvider>
          <PartyBoardView />
        </CommunityProvider>
      </WorkspaceContext.Provider>,
    );
    await service.settle();
    // The request the board showed first was there before; only a later one is news.
    expect(shown).toEqual([]);
    service.routes['GET /api/lfg/posts?platform=eun1'] = board(
      HOST,
      [post()],
      [asked('r1', 'Early_Bird'), asked('r2', 'Late_Comer')],
    );
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await service.settle();
    expect(shown).toEqual([
      {
        tag: 'party-request',
        title: 'New join request',
        body: 'Late_Comer asks to join Duo for gold.',
      },
    ]);
    clicks[0]?.();
    expect(navigate).toHaveBeenCalledWith('queue');
  });
});
