import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyProfile, ProfileContext, type ProfileApi } from './profile/ProfileContext';
import type { SyncJob, TrackedPlayer } from './profile/types';
import { useWorkspace } from './workspace/context';
import { Workspace } from './Workspace';

// The views belong to their own modules and have their own tests; here each one is a marker
// that shows which view the frame chose. The Champion record stand-in hands a champion over to
// Dudod Izuzirezo the way the real view does.
// The failure sentences come from the real modules.
vi.mock('./views/overview/OverviewView', async (original) => ({
  ...(await original<object>()),
  OverviewView: () => <p>Overview view</p>,
}));
vi.mock('./views/history/MatchHistoryView', async (original) => ({
  ...(await original<object>()),
  MatchHistoryView: () => <p>Match history view</p>,
}));
vi.mock('./views/history/MatchDetailsDialog', () => ({
  MatchDetailsDialog: () => <p>Match details dialog</p>,
}));
vi.mock('./views/champions/ChampionRecordView', async (original) => ({
  ...(await original<object>()),
  ChampionRecordView: () => {
    const { navigate, setPreferredChampion } = useWorkspace();
    return (
      <button
        type="button"
        onClick={() => {
          setPreferredChampion('Ahri');
          navigate('companion');
        }}
      >
        Champion record view
      </button>
    );
  },
}));
// The Vorlith stand-in fails while the test says so, to show the view's boundary.
const failing = vi.hoisted(() => ({ vorlith: false }));
vi.mock('./views/vorlith/VorlithView', async (original) => ({
  ...(await original<object>()),
  VorlithView: () => {
    if (failing.vorlith)
      throw new TypeError("Cannot read properties of undefined (reading 'name')");
    return <p>Vorlith view</p>;
  },
}));
vi.mock('./views/companion/CompanionView', async (original) => ({
  ...(await original<object>()),
  CompanionView: ({ preferredChampion }: { preferredChampion: string | null }) => (
    <p>Companion view for {preferredChampion ?? 'any champion'}</p>
  ),
}));
vi.mock('./community/PartyBoardView', async (original) => ({
  ...(await original<object>()),
  PartyBoardView: () => <p>Party board view</p>,
}));
vi.mock('./community/AccountView', () => ({ AccountView: () => <p>Account view</p> }));
vi.mock('./community/PartyChat', () => ({
  PartyChat: ({ loadRealtime }: { loadRealtime: unknown }) => (
    <p>Party chat {typeof loadRealtime === 'function' ? 'with' : 'without'} realtime</p>
  ),
}));

const PLAYER: TrackedPlayer = {
  puuid: 'puuid-1',
  gameName: 'Faker',
  tagLine: 'KR1',
  platform: 'kr',
  region: 'asia',
  profileIconUrl: null,
  lastSyncedAt: null,
  isDemo: false,
};

function startAt(hash: string) {
  window.history.replaceState(null, '', `/client.html${hash}`);
}

function renderWorkspace(profile: Partial<ProfileApi> = {}) {
  return render(
    <ProfileContext.Provider value={{ ...emptyProfile, ...profile }}>
      <Workspace loadRealtime={vi.fn()} inShell={false} />
    </ProfileContext.Provider>,
  );
}

const heading = () => screen.getByRole('heading', { level: 1 }).textContent;
const landing = () => screen.queryByRole('heading', { name: 'Choose a Riot ID to begin' });
const nav = () => screen.getByRole('navigation', { name: 'Workspace' });
const closeLookup = () => fireEvent.keyDown(document, { key: 'Escape' });

beforeEach(() => startAt(''));
afterEach(() => {
  startAt('');
  window.localStorage.clear();
});

describe('workspace router', () => {
  it.each([
    ['no hash', ''],
    ['a hash that is no route id', '#nowhere'],
    ['a route id in another case', '#Queue'],
  ])('shows the Overview for %s', (_case, hash) => {
    startAt(hash);
    renderWorkspace({ player: PLAYER });
    expect(heading()).toBe('Overview');
    expect(screen.getByText('Overview view')).toBeTruthy();
  });

  it('starts on #queue with the party board and the lookup dialog on top', () => {
    startAt('#queue');
    renderWorkspace();
    expect(heading()).toBe('Rizod Ideva');
    expect(screen.getByText('Party board view')).toBeTruthy();
    expect(screen.getByRole('dialog', { name: 'Track an Arena profile' })).toBeTruthy();
    const active = within(nav()).getByRole('button', { name: 'Rizod Ideva' });
    expect(active.getAttribute('aria-current')).toBe('page');
    expect(active.classList.contains('is-active')).toBe(true);
  });

  it('follows the sidebar through the hash and follows hash changes from elsewhere', async () => {
    renderWorkspace({ player: PLAYER });
    closeLookup();
    fireEvent.click(within(nav()).getByRole('button', { name: 'Vorlith' }));
    await waitFor(() => expect(screen.getByText('Vorlith view')).toBeTruthy());
    expect(window.location.hash).toBe('#vorlith');
    expect(heading()).toBe('Vorlith');

    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await waitFor(() => expect(heading()).toBe('Settings'));
    expect(screen.getByRole('button', { name: 'Settings' }).getAttribute('aria-current')).toBe(
      'page',
    );

    act(() => {
      window.location.hash = '#account';
    });
    await waitFor(() => expect(screen.getByText('Account view')).toBeTruthy());
  });

  it('switches to the route already in the hash, where no hash event will come', async () => {
    startAt('#queue');
    renderWorkspace({ player: PLAYER });
    // The hash moves on without an event, as a history entry replaced by script does.
    startAt('#history');
    expect(screen.getByText('Party board view')).toBeTruthy();
    fireEvent.click(within(nav()).getByRole('button', { name: 'Match history' }));
    expect(screen.getByText('Match history view')).toBeTruthy();
    expect(heading()).toBe('Match history');
  });
});

describe('workspace content', () => {
  it.each([
    ['#overview', 'the landing card', 'Overview'],
    ['#history', 'the landing card', 'Match history'],
    ['#champions', 'the landing card', 'Champion record'],
    ['#vorlith', 'the landing card', 'Vorlith'],
    ['#companion', 'Companion view for any champion', 'Dudod Izuzirezo'],
    ['#queue', 'Party board view', 'Rizod Ideva'],
    ['#account', 'Account view', 'My account'],
    ['#settings', 'Keep the workspace comfortable', 'Settings'],
  ])('without a profile, %s shows %s', (hash, marker, title) => {
    startAt(hash);
    renderWorkspace();
    expect(heading()).toBe(title);
    if (marker === 'the landing card') {
      expect(landing()).toBeTruthy();
    } else {
      expect(landing()).toBeNull();
      expect(screen.getByText(marker)).toBeTruthy();
    }
  });

  it.each([
    ['#overview', 'Overview view'],
    ['#history', 'Match history view'],
    ['#champions', 'Champion record view'],
    ['#vorlith', 'Vorlith view'],
  ])('with a profile, %s shows its view', (hash, marker) => {
    startAt(hash);
    renderWorkspace({ player: PLAYER });
    expect(landing()).toBeNull();
    expect(screen.getByText(marker)).toBeTruthy();
  });

  it('hands the champion chosen in the Champion record to Dudod Izuzirezo', async () => {
    startAt('#champions');
    renderWorkspace({ player: PLAYER });
    closeLookup();
    fireEvent.click(screen.getByRole('button', { name: 'Champion record view' }));
    await waitFor(() => expect(screen.getByText('Companion view for Ahri')).toBeTruthy());
  });

  it('always renders the party chat with its realtime loader and the match details dialog', () => {
    startAt('#settings');
    renderWorkspace();
    expect(screen.getByText('Party chat with realtime')).toBeTruthy();
    expect(screen.getByText('Match details dialog')).toBeTruthy();
  });

  it('opens the lookup again from the landing card, the header and the profile switcher', () => {
    renderWorkspace();
    for (const name of ['Look up Riot ID', 'Riot ID', 'Choose a profile: Riot ID lookup']) {
      closeLookup();
      expect(screen.queryByRole('dialog')).toBeNull();
      fireEvent.click(screen.getByRole('button', { name }));
      expect(screen.getByRole('dialog', { name: 'Track an Arena profile' })).toBeTruthy();
    }
  });
});

describe('workspace view boundary', () => {
  afterEach(() => {
    failing.vorlith = false;
  });

  it('shows a failing view as a card with its sentence while the frame keeps working', async () => {
    const retryDashboard = vi.fn();
    failing.vorlith = true;
    startAt('#vorlith');
    renderWorkspace({ player: PLAYER, retryDashboard });
    closeLookup();
    const card = screen.getByRole('alert');
    expect(within(card).getByRole('heading').textContent).toBe('Vorlith is unavailable');
    expect(within(card).getByText('Could not load this profile.')).toBeTruthy();
    expect(heading()).toBe('Vorlith');

    // Try again asks for the dashboard again and mounts the view afresh.
    failing.vorlith = false;
    fireEvent.click(within(card).getByRole('button', { name: 'Try again' }));
    expect(retryDashboard).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Vorlith view')).toBeTruthy();

    // A failure stays with its view: the sidebar reaches another view, and coming back after
    // the view has recovered shows it, not the old card.
    failing.vorlith = true;
    fireEvent.click(within(nav()).getByRole('button', { name: 'Overview' }));
    await waitFor(() => expect(screen.getByText('Overview view')).toBeTruthy());
    fireEvent.click(within(nav()).getByRole('button', { name: 'Vorlith' }));
    await waitFor(() => expect(screen.getByRole('alert')).toBeTruthy());
    failing.vorlith = false;
    fireEvent.click(within(nav()).getByRole('button', { name: 'Champion record' }));
    await waitFor(() => expect(heading()).toBe('Champion record'));
    fireEvent.click(within(nav()).getByRole('button', { name: 'Vorlith' }));
    await waitFor(() => expect(screen.getByText('Vorlith view')).toBeTruthy());
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('workspace sidebar and header', () => {
  it('lists the views in order with their marks, and keeps Settings out of the list', () => {
    startAt('#settings');
    renderWorkspace();
    const items = within(nav()).getAllByRole('button');
    expect(
      items.map((item) => [
        item.getAttribute('aria-label'),
        item.className,
        item.querySelector('.nav-tag')?.textContent ?? '',
      ]),
    ).toEqual([
      ['Overview', 'nav-item', ''],
      ['Match history', 'nav-item', ''],
      ['Champion record', 'nav-item is-featured', ''],
      ['Vorlith', 'nav-item', ''],
      ['Dudod Izuzirezo', 'nav-item', ''],
      ['Rizod Ideva', 'nav-item', 'Beta'],
      ['My account', 'nav-item', 'Beta'],
    ]);
    expect(items.some((item) => item.hasAttribute('aria-current'))).toBe(false);
    const sidebar = screen.getByRole('complementary', { name: 'Quenbrastile navigation' });
    expect(within(sidebar).getByRole('button', { name: 'Settings' })).toBeTruthy();
    expect(nav().contains(screen.getByRole('button', { name: 'Settings' }))).toBe(false);
  });

  it('shows the tracked profile in the switcher and the header', () => {
    renderWorkspace({ player: PLAYER });
    const switcher = screen.getByRole('button', {
      name: 'Change tracked profile, currently Faker#KR1 KR',
    });
    expect(switcher.textContent).toBe('Faker#KR1KR');
    const header = screen.getByRole('banner');
    expect(header.textContent).toContain('Quenbrastile desktop');
    expect(header.textContent).toContain('Faker#KR1');
    expect(within(header).queryByRole('button', { name: 'Riot ID' })).toBeNull();
  });

  it('shows the product initials and an invitation in the switcher without a profile', () => {
    renderWorkspace();
    expect(
      screen.getByRole('button', { name: 'Choose a profile: Riot ID lookup' }).textContent,
    ).toBe('Choose a profileRiot ID lookup');
  });

  const job = (status: SyncJob['status']) => ({ status }) as SyncJob;

  it.each([
    ['no sync', {}, ' Update', false],
    ['a finished sync', { job: job('SUCCEEDED') }, ' Update', false],
    ['a failed sync', { job: job('FAILED') }, ' Update', false],
    ['a sync starting', { starting: true }, 'Starting…', true],
    ['a pending sync', { job: job('PENDING') }, 'Syncing', true],
    ['a running sync', { job: job('RUNNING') }, 'Syncing', true],
  ])('offers Update with %s', (_case, state, text, disabled) => {
    const startSync = vi.fn();
    renderWorkspace({ player: PLAYER, startSync, ...state });
    const button = within(screen.getByRole('banner')).getByRole('button');
    expect(button.textContent).toBe(text);
    expect((button as HTMLButtonElement).disabled).toBe(disabled);
    if (!disabled) {
      fireEvent.click(button);
      expect(startSync).toHaveBeenCalledExactlyOnceWith('recent');
    }
  });
});

describe('workspace state', () => {
  it('shows the offline banner while the window is offline', () => {
    const { container } = renderWorkspace();
    const banner = () =>
      screen.queryAllByRole('status').find((element) => element.textContent?.includes('offline'));
    expect(banner()).toBeUndefined();

    act(() => {
      window.dispatchEvent(new Event('offline'));
    });
    expect(banner()?.textContent).toBe(
      ' You’re offline. Cached local chrome is available; Arena data will retry when the connection returns.',
    );
    expect(container.querySelector('.workspace')?.classList.contains('is-offline')).toBe(true);

    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    expect(banner()).toBeUndefined();
  });

  it('marks the document with the motion setting and clears the mark when it goes', () => {
    startAt('#settings');
    const { unmount } = renderWorkspace();
    const motion = () => document.documentElement.getAttribute('data-motion');
    expect(motion()).toBe('full');
    closeLookup();

    const toggle = screen.getByRole('button', { name: 'Reduce celestial motion Off' });
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    expect(toggle.textContent).toBe('Off');
    fireEvent.click(toggle);
    expect(motion()).toBe('quiet');
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    expect(toggle.textContent).toBe('On');

    unmount();
    expect(motion()).toBeNull();
  });

  // A restart is a fresh workspace on the same web storage.
  it('remembers the notification switch across a restart, and only that switch', () => {
    startAt('#settings');
    const first = renderWorkspace();
    closeLookup();
    fireEvent.click(screen.getByRole('button', { name: 'Desktop notifications On' }));
    fireEvent.click(screen.getByRole('button', { name: 'Reduce celestial motion Off' }));
    first.unmount();

    renderWorkspace();
    closeLookup();
    expect(
      screen
        .getByRole('button', { name: 'Desktop notifications Off' })
        .getAttribute('aria-pressed'),
    ).toBe('false');
    expect(screen.getByRole('button', { name: 'Reduce celestial motion Off' })).toBeTruthy();
    expect(Object.keys(window.localStorage)).toEqual(['quenbrastile.desktopNotifications']);

    fireEvent.click(screen.getByRole('button', { name: 'Desktop notifications Off' }));
    cleanup();
    renderWorkspace();
    closeLookup();
    expect(screen.getByRole('button', { name: 'Desktop notifications On' })).toBeTruthy();
  });
});
