import {
  CHUNK_CAP,
  FRESH_HISTORY_CURSOR,
  ProfileController,
  RECENT_CURSOR,
  dashboardPath,
  nextSyncCursor,
} from './controller';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SyncCursor, SyncJob } from './types';
import type { ServiceScript } from './testing';
import type { DesktopResponse } from '../transport';
import type { Held } from '../../shared/testing/fakeBridge';
import { held } from '../../shared/testing/fakeBridge';
import { accepted, dashboard, job, matchRow, player, problem, scriptedService } from './testing';

const DASHBOARD = '/api/desktop/v2/player/';
const SYNC_STATUS = '/api/player/';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function setup(script: ServiceScript = {}) {
  const service = scriptedService(script);
  const onTracked = vi.fn();
  const controller = new ProfileController({ request: service.request, onTracked });
  const state = () => controller.getState();
  const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
  // Every notice shown, in order, including those replaced within the same turn.
  const notices: (string | null)[] = [];
  controller.subscribe(({ notice }) => {
    if (notices.at(-1) !== notice) notices.push(notice);
  });
  return { service, controller, state, tick, onTracked, notices };
}

async function tracked(script: ServiceScript = {}) {
  const env = setup(script);
  env.controller.track(player());
  await env.tick();
  return env;
}

describe('dashboardPath', () => {
  it.each([
    [{}, 0, 'limit=50&offset=0'],
    [
      { days: 30, champion: "Cho'Gath & Co", placementMax: 3 },
      50,
      "limit=50&offset=50&champion=Cho'Gath%20%26%20Co&placementMax=3&days=30",
    ],
    [
      { placementMin: 2, placementMax: 4, champion: '' },
      100,
      'limit=50&offset=100&placementMin=2&placementMax=4',
    ],
    [{ placementMin: 0, days: 0 }, 0, 'limit=50&offset=0'],
  ])('builds the query for %j at %i in a fixed order', (filters, offset, query) => {
    expect(dashboardPath('a/b c', filters, offset)).toBe(`${DASHBOARD}a%2Fb%20c?${query}`);
  });
});

describe('nextSyncCursor', () => {
  const at = (start: number, queueIndex: number, chunks: number): SyncCursor => ({
    history: true,
    start,
    queueIndex,
    chunks,
  });
  const batch = (overrides: Partial<SyncJob>) =>
    job({ history: true, historyStart: 100, historyQueueIndex: 1, ...overrides });
  it.each([
    [
      'rereads a window with matches remaining',
      at(100, 1, 3),
      batch({ matchesRemaining: 5, hasMore: true }),
      at(100, 1, 4),
    ],
    ['moves on within the queue', at(100, 1, 3), batch({ hasMore: true }), at(150, 1, 4)],
    ['moves to the next queue', at(100, 1, 3), batch({ hasNextHistoryQueue: true }), at(0, 2, 4)],
    ['ends with the history', at(100, 1, 3), batch({}), null],
    ['ends on a failed job', at(100, 1, 3), batch({ status: 'FAILED', hasMore: true }), null],
    ['ends at the batch cap', at(100, 1, CHUNK_CAP), batch({ hasMore: true }), null],
    [
      'just below the cap',
      at(100, 1, CHUNK_CAP - 1),
      batch({ hasMore: true }),
      at(150, 1, CHUNK_CAP),
    ],
    ['never follows a recent cursor', RECENT_CURSOR, batch({ hasMore: true }), null],
  ])('%s', (_name, cursor, finished, expected) => {
    expect(nextSyncCursor(cursor, finished)).toEqual(expected);
  });
});

describe('dashboard loading', () => {
  it('tracks a profile, switches to the overview and loads page 0 without filters', async () => {
    const fresh = player({ gameName: 'Renamed' });
    const { state, onTracked, service } = await tracked({
      dashboards: [dashboard({ player: fresh })],
    });
    expect(onTracked).toHaveBeenCalledTimes(1);
    expect(service.log.map((r) => r.path)).toEqual([`${DASHBOARD}puuid-vexa?limit=50&offset=0`]);
    expect(state().dashboardState).toBe('ready');
    expect(state().player?.gameName).toBe('Renamed');
  });

  it('shows only the page requested last when pages overlap', async () => {
    const pending: Held<DesktopResponse>[] = [];
    const controller = new ProfileController({
      request: () => {
        const next = held<DesktopResponse>();
        pending.push(next);
        return next.promise;
      },
    });
    controller.track(player());
    controller.loadPage(50);
    const page = (offset: number) =>
      dashboard({
        pagination: { offset, limit: 50, total: 120, hasMore: true, nextOffset: offset + 50 },
      });
    const [first, second] = pending;
    second?.resolve({ status: 200, body: page(50) });
    await vi.advanceTimersByTimeAsync(0);
    first?.resolve({ status: 200, body: page(0) });
    await vi.advanceTimersByTimeAsync(0);
    expect(pending).toHaveLength(2);
    expect(controller.getState().dashboard?.pagination.offset).toBe(50);
    expect(controller.getState().dashboardState).toBe('ready');
  });

  it('drops an answer for a profile that is no longer tracked', async () => {
    const first = held<DesktopResponse>();
    let calls = 0;
    const controller = new ProfileController({
      request: () => {
        calls += 1;
        return calls === 1
          ? first.promise
          : Promise.resolve({
              status: 200,
              body: dashboard({ player: player({ puuid: 'other', gameName: 'Other' }) }),
            });
      },
    });
    controller.track(player());
    controller.track(player({ puuid: 'other', gameName: 'Other' }));
    await vi.advanceTimersByTimeAsync(0);
    first.resolve({ status: 200, body: dashboard() });
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.getState().player?.puuid).toBe('other');
    expect(controller.getState().dashboard?.player.gameName).toBe('Other');
  });

  it.each([
    ['an envelope message', problem(500, 'Riot is resting.'), 'Riot is resting.'],
    ['no envelope', { status: 404, body: 'nope' }, 'This Arena profile could not be loaded.'],
  ])('reports a failed load with %s and keeps the last dashboard', async (_name, answer, text) => {
    const { controller, state, tick } = await tracked({ dashboards: [dashboard(), answer] });
    controller.loadPage(50);
    await tick();
    expect(state().dashboardState).toBe('error');
    expect(state().dashboardProblem).toBe(text);
    expect(state().dashboard).not.toBeNull();
  });

  it.each([
    ['null', null],
    ['an empty object', {}],
    ['a player of the wrong type', { ...dashboard(), player: 'Vexa' }],
    ['matches that are not a list', { ...dashboard(), matches: {} }],
  ])('treats %s as an unreadable dashboard and keeps the tracked player', async (_name, body) => {
    const looked = player({ gameName: 'Looked up' });
    const { controller, state, tick } = setup({ dashboards: [{ status: 200, body }] });
    controller.track(looked);
    await tick();
    // No problem text, so that each view shows its own sentence for a profile it cannot show.
    expect(state()).toMatchObject({ dashboardState: 'error', dashboardProblem: null });
    expect(state().dashboard).toBeNull();
    expect(state().player).toEqual(looked);
  });

  it('retries with the last request, and filters restart at page 0', async () => {
    const { controller, tick, service } = await tracked();
    controller.setFilters({ champion: 'Ahri', days: 7, placementMax: 0 });
    await tick();
    controller.loadPage(50);
    await tick();
    controller.retryDashboard();
    await tick();
    expect(service.log.map((r) => r.path.split('?')[1])).toEqual([
      'limit=50&offset=0',
      'limit=50&offset=0&champion=Ahri&days=7',
      'limit=50&offset=50&champion=Ahri&days=7',
      'limit=50&offset=50&champion=Ahri&days=7',
    ]);
  });

  it.each([
    [
      true,
      'Resuming the full-history import already running for this profile.',
      { history: true, start: 100, queueIndex: 1, chunks: 0 },
    ],
    [false, 'Following the sync already running for this profile.', null],
  ])('follows a running job found on load (history %s)', async (history, notice, cursor) => {
    const running = job({ status: 'RUNNING', history, historyStart: 100, historyQueueIndex: 1 });
    const { state, service } = await tracked({
      dashboards: [dashboard({ latestSyncJob: running })],
      polls: [running],
    });
    expect(state().notice).toBe(notice);
    expect(state().cursor).toEqual(cursor);
    expect(service.count('GET', SYNC_STATUS)).toBe(1);
  });
});

// One row per import: the service's answers and what the client must send and show.
describe('sync flows', () => {
  const hist = (overrides: Partial<SyncJob>) => job({ history: true, ...overrides });

  it('follows a recent sync to the end and reloads the same page', async () => {
    const { controller, state, tick, service } = await tracked({
      dashboards: [
        dashboard(),
        dashboard(),
        dashboard({ latestSyncJob: job({ matchesImported: 8 }) }),
      ],
      starts: [accepted(job({ status: 'PENDING' }))],
      polls: [
        job({ status: 'RUNNING', matchesFound: 8 }),
        job({ matchesFound: 8, matchesImported: 8 }),
      ],
    });
    controller.loadPage(50);
    await tick();
    controller.startSync(null);
    expect(state().starting).toBe(true);
    await tick();
    expect(state().starting).toBe(false);
    expect(service.starts()).toEqual([{ count: 50, history: false }]);
    expect(state().job?.status).toBe('RUNNING');
    await tick(1_499);
    expect(service.count('GET', SYNC_STATUS)).toBe(1);
    await tick(1);
    expect(state().job?.status).toBe('SUCCEEDED');
    expect(state().cursor).toBeNull();
    expect(state().notice).toBeNull();
    expect(service.log.at(-1)?.path).toContain('offset=50');
    await tick(10_000);
    expect(service.count('GET', SYNC_STATUS)).toBe(2);
  });

  it('walks a history import through queues, rereading windows with matches remaining', async () => {
    const { controller, state, tick, service, notices } = await tracked({
      starts: [],
      polls: [
        hist({ historyStart: 0, hasMore: true }),
        hist({ historyStart: 50, matchesRemaining: 5, hasMore: true }),
        hist({ historyStart: 50, hasNextHistoryQueue: true }),
        hist({ historyStart: 0, historyQueueIndex: 1 }),
      ],
    });
    controller.startSync(FRESH_HISTORY_CURSOR);
    expect(state().notice).toBe('Starting the full Arena history import…');
    await tick();
    expect(state().notice).toBe(
      'Full history import: waiting briefly before the next Riot-safe batch.',
    );
    expect(state().cursor).toEqual({ history: true, start: 50, queueIndex: 0, chunks: 1 });
    await tick(15_999);
    expect(service.starts()).toHaveLength(1);
    await tick(1);
    expect(notices.at(-2)).toBe('Starting the next full-history batch…');
    await tick(16_000);
    await tick(16_000);
    await tick(16_000);
    expect(service.starts()).toEqual([
      { count: 50, history: true, start: 0, historyQueueIndex: 0 },
      { count: 50, history: true, start: 50, historyQueueIndex: 0 },
      { count: 50, history: true, start: 50, historyQueueIndex: 0 },
      { count: 50, history: true, start: 0, historyQueueIndex: 1 },
    ]);
    expect(state().cursor).toBeNull();
    expect(state().notice).toBeNull();
    expect(service.count('GET', DASHBOARD)).toBe(2);
    await tick(60_000);
    expect(service.starts()).toHaveLength(4);
  });

  it.each([
    [{ retryAfterSeconds: 0 }, 'Slow down. It will resume in 1 second.', 2_000],
    [{}, 'Slow down. It will resume in 15 seconds.', 16_000],
    // Beyond the timer limit the wait is capped rather than firing at once.
    [{ retryAfterSeconds: 3_000_000 }, 'Slow down. It will resume in 900 seconds.', 901_000],
  ])(
    'pauses a history import on 429 %j and resumes with the same cursor',
    async (extra, notice, wait) => {
      const { controller, state, tick, service } = await tracked({
        starts: [accepted(hist({ status: 'PENDING' })), problem(429, 'Slow down.', extra)],
        polls: [hist({ hasMore: true })],
      });
      controller.startSync(FRESH_HISTORY_CURSOR);
      await tick(16_000);
      expect(state().notice).toBe(notice);
      expect(state().problem).toBeNull();
      await tick(wait - 1);
      expect(service.starts()).toHaveLength(2);
      await tick(1);
      expect(service.starts()).toHaveLength(3);
      expect(service.starts()[2]).toEqual({
        count: 50,
        history: true,
        start: 50,
        historyQueueIndex: 0,
      });
    },
  );

  it('shows a 429 outside a history import as a problem', async () => {
    const { controller, state, tick } = await tracked({
      starts: [problem(429, 'Riot limits this.')],
    });
    controller.startSync(RECENT_CURSOR);
    await tick(60_000);
    expect(state().problem).toBe('Riot limits this.');
    expect(state().starting).toBe(false);
  });

  it('keeps the cursor of a failed batch, and retry resumes it with its batch count', async () => {
    const failed = hist({ status: 'FAILED', historyStart: 50, error: 'Riot timed out.' });
    const { controller, state, tick, service } = await tracked({
      dashboards: [dashboard(), dashboard({ latestSyncJob: failed })],
      polls: [hist({ hasMore: true }), failed, hist({ historyStart: 50 })],
    });
    controller.startSync(FRESH_HISTORY_CURSOR);
    await tick(16_000);
    expect(state().problem).toBe('Riot timed out.');
    expect(state().notice).toBeNull();
    expect(state().cursor).toEqual({ history: true, start: 50, queueIndex: 0, chunks: 1 });
    await tick(60_000);
    expect(service.starts()).toHaveLength(2);
    controller.startSync(null);
    expect(state().notice).toBe('Starting the next full-history batch…');
    expect(state().problem).toBeNull();
    await tick();
    expect(service.starts()[2]).toEqual({
      count: 50,
      history: true,
      start: 50,
      historyQueueIndex: 0,
    });
  });

  it('follows a running recent sync, then starts the requested full history', async () => {
    const { controller, tick, service, notices } = await tracked({
      starts: [
        accepted(job({ status: 'RUNNING' }), { alreadyRunning: true }),
        accepted(hist({ status: 'PENDING' })),
      ],
      polls: [job({}), hist({})],
    });
    controller.startSync(FRESH_HISTORY_CURSOR);
    await tick();
    expect(notices).toEqual([
      null,
      'Starting the full Arena history import…',
      'A sync is already running for this profile. Following it here.',
      'The current update finished. Starting your requested full-history import…',
      'Starting the full Arena history import…',
      null,
    ]);
    expect(service.starts()).toEqual([
      { count: 50, history: true, start: 0, historyQueueIndex: 0 },
      { count: 50, history: true, start: 0, historyQueueIndex: 0 },
    ]);
  });

  it('uses the service message for a sync that is already running', async () => {
    const { controller, state, tick } = await tracked({
      starts: [
        accepted(job({ status: 'RUNNING' }), { alreadyRunning: true, message: 'Busy here.' }),
      ],
      polls: [job({ status: 'RUNNING' })],
    });
    controller.startSync(RECENT_CURSOR);
    await tick();
    expect(state().notice).toBe('Busy here.');
  });

  it.each([
    ['a refused start', problem(503, 'Service resting.'), 'Service resting.'],
    ['a start without a job', { status: 202, body: {} }, 'The sync could not be started.'],
    ['a 200 start', { status: 200, body: { job: job() } }, 'The sync could not be started.'],
  ])('reports %s as a problem', async (_name, answer, text) => {
    const { controller, state, tick, service } = await tracked({ starts: [answer] });
    controller.startSync(RECENT_CURSOR);
    await tick(5_000);
    expect(state().problem).toBe(text);
    expect(service.count('GET', SYNC_STATUS)).toBe(0);
  });

  it('drops the old flow when another profile is tracked mid-import', async () => {
    const { controller, state, tick, service } = await tracked({
      polls: [hist({ status: 'RUNNING' }), hist({ hasMore: true })],
    });
    controller.startSync(FRESH_HISTORY_CURSOR);
    await tick(1_500);
    expect(state().notice).toBe(
      'Full history import: waiting briefly before the next Riot-safe batch.',
    );
    const before = service.log.length;
    controller.track(player({ puuid: 'other' }));
    expect(state().notice).toBeNull();
    expect(state().cursor).toBeNull();
    await tick(60_000);
    expect(service.log.slice(before).map((r) => r.path)).toEqual([
      `${DASHBOARD}other?limit=50&offset=0`,
    ]);
  });

  it('ignores a poll answer that arrives after the profile changed', async () => {
    const late = held<DesktopResponse>();
    const service = scriptedService({});
    const controller = new ProfileController({
      request: (r) =>
        r.method === 'GET' && r.path.endsWith('/sync') ? late.promise : service.request(r),
    });
    controller.track(player());
    await vi.advanceTimersByTimeAsync(0);
    controller.startSync(RECENT_CURSOR);
    await vi.advanceTimersByTimeAsync(0);
    controller.track(player({ puuid: 'other' }));
    late.resolve({ status: 200, body: { job: job({ status: 'FAILED', error: 'Old.' }) } });
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.getState().job).toBeNull();
    expect(controller.getState().problem).toBeNull();
  });
});

describe('match details', () => {
  it('loads, retries and closes, dropping answers for a closed dialog', async () => {
    const details = {
      match: { gameCreatedAt: '', gameDuration: 1, teamCount: 8, gameVersion: '14.1' },
      subteams: [],
      topHalfBoundary: 4,
      unassignedParticipants: [],
    };
    const { controller, state, tick, service } = await tracked({
      matches: { EUW1_7100: problem(500, 'Match store offline.') },
    });
    controller.openMatch(matchRow());
    expect(state().detailsState).toBe('loading');
    await tick();
    expect(state()).toMatchObject({
      detailsState: 'error',
      detailsProblem: 'Match store offline.',
    });
    // A match without its teams cannot be drawn; the dialog shows its own sentence for it.
    service.script.matches = { EUW1_7100: { status: 200, body: { ...details, subteams: null } } };
    controller.retryMatch();
    await tick();
    expect(state()).toMatchObject({ detailsState: 'error', detailsProblem: null, details: null });
    service.script.matches = { EUW1_7100: { status: 200, body: details } };
    controller.retryMatch();
    await tick();
    expect(state()).toMatchObject({ detailsState: 'ready', details });
    controller.openMatch(matchRow());
    controller.closeMatch();
    await tick();
    expect(state()).toMatchObject({ selectedMatch: null, details: null, detailsState: 'idle' });
    expect(service.log.at(-1)?.path).toBe('/api/matches/EUW1_7100');
  });
});
