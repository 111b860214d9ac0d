import { OverviewView } from './OverviewView';
import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { ProfileApi } from '../../profile/ProfileContext';
import { ProfileContext, emptyProfile } from '../../profile/ProfileContext';
import { dashboard, job } from '../../profile/testing';
import type { Analytics, SyncJob } from '../../profile/types';
import type { WorkspaceApi } from '../../workspace/context';
import { WorkspaceContext } from '../../workspace/context';

function renderOverview(profile: Partial<ProfileApi> = {}) {
  const navigate = vi.fn();
  const workspace = { navigate } as unknown as WorkspaceApi;
  const api: ProfileApi = {
    ...emptyProfile,
    player: dashboard().player,
    dashboard: dashboard(),
    dashboardState: 'ready',
    startSync: vi.fn(),
    retryDashboard: vi.fn(),
    ...profile,
  };
  render(
    <WorkspaceContext.Provider value={workspace}>
      <ProfileContext.Provider value={api}>
        <OverviewView />
      </ProfileContext.Provider>
    </WorkspaceContext.Provider>,
  );
  return { api, navigate };
}

function withAnalytics(change: (analytics: Analytics) => void) {
  const board = dashboard();
  change(board.analytics);
  return board;
}

function metric(label: string): HTMLElement {
  const card = screen.getByText(label).closest('article');
  if (card === null) throw new Error(`no metric card ${label}`);
  return card;
}

describe('OverviewView', () => {
  it('shows the hero, the four figures, the readout and the first four champions', () => {
    const { navigate } = renderOverview();
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Vexa Lumen#EUW');
    expect(screen.getByText(/^EUW1 · Europe · Last synced /)).toBeTruthy();
    expect(screen.queryByText('Demo profile')).toBeNull();
    const figures = within(screen.getByRole('group', { name: 'Profile statistics' }));
    expect(figures.getAllByRole('article')).toHaveLength(4);
    expect(metric('Arena matches').textContent).toContain('120stored matches');
    expect(metric('Average placement').textContent).toContain('3.46120 rated matches');
    expect(metric('Top 3 finishes').textContent).toContain('46%55 finishes');
    expect(metric('Recent form').textContent).toContain('Improving+0.5 placement change');
    expect(metric('Recent form').classList.contains('metric-cyan')).toBe(true);
    expect(screen.getByText('42h 0m')).toBeTruthy();
    expect(screen.getByText('Annie')).toBeTruthy();
    expect(screen.getByText('Lux')).toBeTruthy();
    expect(screen.queryByText('Garen')).toBeNull();
    expect(
      screen.getByText(/has not supplied this profile’s server-calculated Vorlith/),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'View history' }));
    fireEvent.click(screen.getByRole('button', { name: 'All champions' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open Vorlith' }));
    expect(navigate.mock.calls).toEqual([['history'], ['champions'], ['vorlith']]);
  });

  it.each([
    [1, 'improving', 0.5, 'stored match', 'Improving', '+0.5 placement change'],
    [0, 'steady', -1.25, 'stored matches', 'Steady', '-1.25 placement change'],
    [40, 'declining', null, 'stored matches', 'Needs attention', 'Need more recent matches'],
    [40, 'forming', null, 'stored matches', 'Still forming', 'Need more recent matches'],
  ])('reads %i matches with a %s trend of %s', (total, direction, delta, stored, form, detail) => {
    renderOverview({
      dashboard: withAnalytics((a) => {
        a.totals.totalMatches = total;
        a.trend = { direction, delta };
      }),
    });
    expect(metric('Arena matches').textContent).toContain(stored);
    expect(metric('Recent form').textContent).toContain(form + detail);
    expect(screen.queryByText(/No stored Arena matches yet/) !== null).toBe(total === 0);
  });

  it('fills the view with a loading or error panel until the first dashboard arrives', () => {
    const { api } = renderOverview({
      dashboard: null,
      dashboardState: 'error',
      dashboardProblem: 'Riot is resting.',
    });
    expect(screen.getByRole('alert').textContent).toContain('Riot is resting.');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(api.retryDashboard).toHaveBeenCalledTimes(1);
  });

  it('shows the Vorlith tier with one dot per milestone', () => {
    const board = dashboard({
      vorlith: {
        tier: { name: 'Bright Pulsar' },
        nextTier: null,
        resonance: 1820,
        singularityUnlocked: false,
        achievements: [true, false, true, false].map((unlocked, index) => ({
          id: `a${index}`,
          name: 'A',
          description: '',
          apex: index === 3,
          unlocked,
          current: 0,
          target: 1,
          progressLabel: '',
        })),
      },
    });
    renderOverview({ dashboard: board });
    expect(screen.getByText('Bright Pulsar')).toBeTruthy();
    expect(
      screen.getByText(/resonance earned across your complete stored Arena history\./),
    ).toBeTruthy();
    const dots = screen.getByRole('img', { name: '2 milestones unlocked' });
    expect(dots.children).toHaveLength(3);
  });
});

describe('SyncPanel', () => {
  const cases: [string, Partial<SyncJob>, string, string | null][] = [
    ['PENDING', { status: 'PENDING' }, 'Sync queued. Preparing the next Arena match read…', null],
    [
      'RUNNING',
      { status: 'RUNNING', matchesFound: 7, matchesImported: 3 },
      'Importing 3 of 7 found matches.',
      '43',
    ],
    ['RUNNING', { status: 'RUNNING' }, 'Looking for your Arena matches…', null],
    [
      'SUCCEEDED',
      { matchesImported: 8, matchesSkipped: 42 },
      'Imported 8 new matches; 42 were already stored.',
      null,
    ],
    ['SUCCEEDED', { matchesImported: 8 }, 'Imported 8 new matches.', null],
    ['SUCCEEDED', { matchesSkipped: 50 }, 'Everything already stored is current.', null],
    [
      'PARTIAL',
      { status: 'PARTIAL', matchesImported: 6, matchesFailed: 2 },
      'Finished with gaps: 6 imported and 2 unreadable.',
      null,
    ],
    ['FAILED', { status: 'FAILED' }, 'The sync stopped before it finished.', null],
  ];
  it.each(cases)('describes a %s job: %j', (_status, fields, line, percent) => {
    renderOverview({ job: job(fields) });
    expect(screen.getByText(line)).toBeTruthy();
    const bar = screen.queryByRole('progressbar');
    if (percent === null) {
      expect(bar).toBeNull();
    } else {
      expect(bar?.getAttribute('aria-label')).toBe(`${percent}% of found matches imported`);
      expect((bar?.firstElementChild as HTMLElement).style.width).toBe(`${percent}%`);
    }
  });

  it('labels the status pill by job status, or as starting', () => {
    renderOverview({ job: job({ status: 'FAILED' }) });
    expect(screen.getByText('Needs retry').className).toBe('status-pill status-failed');
  });

  it('disables every start while busy and offers Retry for a problem', () => {
    const { api } = renderOverview({ starting: true, problem: 'Riot timed out.', notice: 'Wait.' });
    expect(screen.getByText('Starting').className).toBe('status-pill status-running');
    expect(screen.getByText('Starting this sync…')).toBeTruthy();
    for (const name of ['Update recent', 'Import full history', 'Retry']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.getByRole('alert').textContent).toContain('Riot timed out.');
    expect(screen.getByText('Wait.')).toBeTruthy();
    expect(api.startSync).not.toHaveBeenCalled();
  });

  it('starts a recent sync, a full import or a retry', () => {
    const { api } = renderOverview({ problem: 'Stopped.' });
    expect(
      screen.getByText(
        'Import the latest Arena matches or continue through the complete available history.',
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Update recent' }));
    fireEvent.click(screen.getByRole('button', { name: 'Import full history' }));
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(vi.mocked(api.startSync).mock.calls).toEqual([['recent'], ['history'], ['retry']]);
  });
});
