import { MatchHistoryView } from './MatchHistoryView';
import { MatchDetailsDialog } from './MatchDetailsDialog';
import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { ProfileApi } from '../../profile/ProfileContext';
import { ProfileContext, emptyProfile } from '../../profile/ProfileContext';
import { dashboard, matchRow, participant } from '../../profile/testing';
import type { MatchDetails } from '../../profile/types';

function renderWith(view: preact.JSX.Element, profile: Partial<ProfileApi> = {}) {
  const api: ProfileApi = {
    ...emptyProfile,
    player: dashboard().player,
    dashboard: dashboard(),
    dashboardState: 'ready',
    retryDashboard: vi.fn(),
    setFilters: vi.fn(),
    loadPage: vi.fn(),
    openMatch: vi.fn(),
    retryMatch: vi.fn(),
    closeMatch: vi.fn(),
    ...profile,
  };
  render(<ProfileContext.Provider value={api}>{view}</ProfileContext.Provider>);
  return api;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('MatchHistoryView', () => {
  it('lists the page, opens a row and pages back and forth', () => {
    const rows = [
      matchRow(),
      matchRow({ matchId: 'EUW1_2', placement: 12, teammates: [], championName: 'Lux' }),
    ];
    const api = renderWith(<MatchHistoryView />, {
      dashboard: dashboard({
        matches: rows,
        pagination: { offset: 50, limit: 50, total: 120, hasMore: true, nextOffset: 100 },
      }),
    });
    expect(screen.getByText('2 shown')).toBeTruthy();
    expect(screen.getByText('51–52 of 120')).toBeTruthy();
    const chip = screen.getByText('#12');
    expect(chip.className).toBe('placement-chip placement-8');
    expect(screen.getByText('Solo record')).toBeTruthy();
    expect(screen.getByText('1 teammate')).toBeTruthy();
    expect(screen.getAllByText('9 / 4 / 7')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: /Lux/ }));
    expect(api.openMatch).toHaveBeenCalledWith(rows[1]);
    fireEvent.click(button('Next'));
    fireEvent.click(button('Previous'));
    expect(vi.mocked(api.loadPage).mock.calls).toEqual([[100], [0]]);
  });

  it('reads "0 matches" with both page buttons disabled for an empty history', () => {
    renderWith(<MatchHistoryView />, {
      dashboard: dashboard({
        matches: [],
        pagination: { offset: 0, limit: 50, total: 0, hasMore: false, nextOffset: null },
      }),
    });
    const pager = within(screen.getByRole('navigation', { name: 'Match history pages' }));
    expect(pager.getByText('0 matches')).toBeTruthy();
    expect(button('Previous').disabled).toBe(true);
    expect(button('Next').disabled).toBe(true);
    expect(screen.getByText('No matches in this view')).toBeTruthy();
  });

  it('keeps the last page visible under a failed refresh', () => {
    const api = renderWith(<MatchHistoryView />, {
      dashboardState: 'error',
      dashboardProblem: null,
    });
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Could not refresh this history page');
    expect(alert.textContent).toContain('The previous page is still shown. Please retry.');
    expect(screen.getByRole('button', { name: /^#2/ })).toBeTruthy();
    fireEvent.click(button('Try again'));
    expect(api.retryDashboard).toHaveBeenCalledTimes(1);
  });

  it('shows a loading panel and disables paging while a page loads', () => {
    renderWith(<MatchHistoryView />, { dashboardState: 'loading' });
    expect(screen.getByText('Refreshing filtered matches…')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^#2/ })).toBeNull();
    expect(button('Next').disabled).toBe(true);
  });

  it('applies the chosen filters as numbers and clears them all', () => {
    const api = renderWith(<MatchHistoryView />, {
      dashboard: dashboard({
        filters: { applied: { days: 30 }, availableChampions: ['Ahri', 'Annie'] },
      }),
    });
    expect((screen.getByLabelText('Played') as HTMLSelectElement).value).toBe('30');
    fireEvent.change(screen.getByLabelText('Champion'), { target: { value: 'Annie' } });
    fireEvent.change(screen.getByLabelText('Best placement'), { target: { value: '3' } });
    fireEvent.click(button('Apply'));
    fireEvent.click(button('Clear'));
    expect(vi.mocked(api.setFilters).mock.calls).toEqual([
      [{ champion: 'Annie', placementMax: 3, days: 30 }],
      [{}],
    ]);
    expect((screen.getByLabelText('Champion') as HTMLSelectElement).value).toBe('');
    const options = within(screen.getByLabelText('Best placement')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual([
      'Any result',
      ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => `Top ${n}`),
    ]);
  });
});

const details: MatchDetails = {
  match: {
    gameCreatedAt: '2026-02-27T18:30:00Z',
    gameDuration: 1265,
    teamCount: 8,
    gameVersion: '14.23',
  },
  topHalfBoundary: 4,
  subteams: [
    {
      subteamId: 6,
      placement: 2,
      participants: [
        participant({
          augments: [{ id: 1004, slot: 1, name: 'Typhoon', iconPath: null }],
          items: [{ id: 223172, slot: 0, name: null, iconPath: null }],
        }),
        participant({ riotIdGameName: 'Lone Signal', riotIdTagline: '', championName: 'Annie' }),
      ],
    },
    {
      subteamId: 3,
      placement: 5,
      participants: [
        participant({ riotIdGameName: null, riotIdTagline: null, championName: 'Jinx' }),
      ],
    },
  ],
  unassignedParticipants: [participant({ championName: 'Sona', riotIdGameName: 'Kite' })],
};

describe('MatchDetailsDialog', () => {
  it('shows the teams, their players and loadouts, and stays open on Escape', () => {
    const api = renderWith(<MatchDetailsDialog />, {
      selectedMatch: matchRow(),
      details,
      detailsState: 'ready',
    });
    const dialog = screen.getByRole('dialog', { name: 'Ahri · #2' });
    expect(within(dialog).getByText('8 teams · Patch 14.23')).toBeTruthy();
    const top = screen.getByText('Team 6').closest('section');
    expect(top?.className).toBe('team-card is-top-half');
    expect(screen.getByText('Team 3').closest('section')?.className).toBe('team-card');
    expect(screen.getByText('Vexa Lumen#EUW')).toBeTruthy();
    expect(screen.getByText('Lone Signal')).toBeTruthy();
    expect(screen.getByText('Jinx', { selector: 'strong' })).toBeTruthy();
    const loadout = screen.getByRole('group', { name: 'Ahri recorded augments and items' });
    expect([...loadout.children].map((icon) => icon.getAttribute('title'))).toEqual([
      'Typhoon',
      'Item #223172',
    ]);
    expect(screen.getAllByRole('group')).toHaveLength(1);
    expect(screen.getByText('1 participant was unassigned in the stored match data.')).toBeTruthy();

    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(dialog);
    expect(api.closeMatch).not.toHaveBeenCalled();
    fireEvent.mouseDown(dialog.parentElement as HTMLElement);
    fireEvent.click(button('Close match details'));
    expect(api.closeMatch).toHaveBeenCalledTimes(2);
  });

  it('shows its loading and error states and retries the match', () => {
    const api = renderWith(<MatchDetailsDialog />, {
      selectedMatch: matchRow(),
      detailsState: 'error',
      detailsProblem: null,
    });
    expect(screen.getByText('Match details are unavailable')).toBeTruthy();
    expect(screen.getByText('Could not read this stored match.')).toBeTruthy();
    fireEvent.click(button('Try again'));
    expect(api.retryMatch).toHaveBeenCalledTimes(1);
  });

  it('renders nothing without a selected match', () => {
    renderWith(<MatchDetailsDialog />);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
