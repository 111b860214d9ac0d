import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { ProfileApi } from '../../profile/ProfileContext';
import { ProfileContext, emptyProfile } from '../../profile/ProfileContext';
import type { ChampionJourneyEntry, Dashboard } from '../../profile/types';
import type { WorkspaceApi } from '../../workspace/context';
import { WorkspaceContext } from '../../workspace/context';
import { ChampionRecordView } from './ChampionRecordView';
import { DesktopNotices } from '../../community/desktopNotices';

const journey = (
  championName: string,
  games: number,
  wins: number,
  top3Count: number,
  stars: number,
): ChampionJourneyEntry => ({
  championId: championName.length,
  championName,
  iconPath: null,
  games,
  wins,
  top3Count,
  top3Rate: 0,
  averagePlacement: games > 0 ? 4 : null,
  stars,
});

const dashboard = {
  vorlith: null,
  analytics: { allChampions: [] },
  championJourney: [
    journey('Miss Fortune', 7, 2, 4, 3),
    journey('Ahri', 1, 0, 1, 2),
    journey('Braum', 0, 0, 0, 0),
  ],
} as unknown as Dashboard;

function renderView(profile: Partial<ProfileApi>, workspace: Partial<WorkspaceApi> = {}) {
  const api: WorkspaceApi = {
    route: 'champions',
    navigate: vi.fn(),
    openLookup: vi.fn(),
    reducedMotion: false,
    setReducedMotion: vi.fn(),
    desktopNotifications: false,
    setDesktopNotifications: vi.fn(),
    notices: new DesktopNotices({ enabled: () => false, focused: () => true }),
    online: true,
    preferredChampion: null,
    setPreferredChampion: vi.fn(),
    ...workspace,
  };
  render(
    <WorkspaceContext.Provider value={api}>
      <ProfileContext.Provider value={{ ...emptyProfile, ...profile }}>
        <ChampionRecordView />
      </ProfileContext.Provider>
    </WorkspaceContext.Provider>,
  );
  return api;
}

describe('ChampionRecordView', () => {
  it('shows the cards with their grade and hands a chosen champion to Dudod Izuzirezo', () => {
    const api = renderView({ dashboard, dashboardState: 'ready' });
    const summary = screen.getByLabelText('Champion record summary');
    expect(summary.textContent).toBe('Wins1Top 32Played2');

    const grid = screen.getByRole('list', { name: 'Champion record' });
    const cards = within(grid).getAllByRole('button');
    expect(cards.map((card) => card.getAttribute('aria-label'))).toEqual([
      'Ahri: 1 match, Top 3 reached, no win yet. Open in Dudod Izuzirezo.',
      'Braum: 0 matches, Not played yet. Open in Dudod Izuzirezo.',
      'Miss Fortune: 7 matches, 2 Arena wins. Open in Dudod Izuzirezo.',
    ]);
    const fortune = cards[2] as HTMLElement;
    expect(fortune.className).toBe('champion-card tone-win');
    expect(fortune.getAttribute('title')).toBe('2 Arena wins · Open in Dudod Izuzirezo');
    expect(fortune.querySelectorAll('.is-filled')).toHaveLength(3);
    expect(fortune.querySelector('.champion-card-crown')).not.toBeNull();
    expect(fortune.textContent).toContain('7 matches');
    expect((cards[0] as HTMLElement).textContent).toContain('1 match');

    fireEvent.click(fortune);
    expect(api.setPreferredChampion).toHaveBeenCalledWith('Miss Fortune');
    expect(api.navigate).toHaveBeenCalledWith('companion');
  });

  it('filters, sorts and searches, with the description and count of the choice', () => {
    renderView({ dashboard, dashboardState: 'ready' });
    fireEvent.click(screen.getByRole('button', { name: 'No wins yet' }));
    expect(screen.getByRole('button', { name: 'No wins yet', pressed: true })).toBeTruthy();
    expect(
      screen.getByText('Played champions that are still waiting for their first win.'),
    ).toBeTruthy();
    expect(screen.getByText('1 shown')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'All' }));
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'games' } });
    const grid = screen.getByRole('list', { name: 'Champion record' });
    expect(
      within(grid)
        .getAllByRole('button')
        .map((card) => card.textContent),
    ).toEqual([
      expect.stringContaining('Miss Fortune'),
      expect.stringContaining('Ahri'),
      expect.stringContaining('Braum'),
    ]);

    fireEvent.input(screen.getByRole('searchbox', { name: 'Search champions' }), {
      target: { value: 'zz' },
    });
    expect(screen.getByRole('heading', { name: 'No champions match' })).toBeTruthy();
    expect(screen.getByText('0 shown')).toBeTruthy();
  });

  it('explains an empty roster', () => {
    renderView({ dashboard: { ...dashboard, championJourney: [] }, dashboardState: 'ready' });
    expect(screen.getByRole('heading', { name: 'No champion record yet' })).toBeTruthy();
  });

  it.each([
    ['loading', null, 'Loading champion records…'],
    ['idle', null, 'Loading your Arena data…'],
  ] as const)('waits for the dashboard while %s', (dashboardState, problem, text) => {
    renderView({ dashboardState, dashboardProblem: problem });
    expect(screen.getByRole('status').textContent).toBe(text);
  });

  it('offers a retry when the dashboard failed', () => {
    const retryDashboard = vi.fn();
    renderView({ dashboardState: 'error', dashboardProblem: null, retryDashboard });
    expect(screen.getByRole('heading', { name: 'Champion record is unavailable' })).toBeTruthy();
    expect(screen.getByText('Could not load this profile.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(retryDashboard).toHaveBeenCalled();
  });
});
