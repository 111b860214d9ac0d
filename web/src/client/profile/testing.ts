// Small fixtures for the profile's tests: a tracked player, a dashboard, sync jobs and match
// details shaped like the service's answers, and a scripted service for the controller.
import type { DesktopRequest, DesktopResponse } from '../transport';
import type { Dashboard, MatchDetails, MatchRow, SyncJob, TrackedPlayer } from './types';

export function player(overrides: Partial<TrackedPlayer> = {}): TrackedPlayer {
  return {
    puuid: 'puuid-vexa',
    gameName: 'Vexa Lumen',
    tagLine: 'EUW',
    platform: 'euw1',
    region: 'Europe',
    profileIconUrl: null,
    lastSyncedAt: '2026-03-01T10:00:00Z',
    isDemo: false,
    ...overrides,
  };
}

export function job(overrides: Partial<SyncJob> = {}): SyncJob {
  return {
    status: 'SUCCEEDED',
    history: false,
    historyStart: 0,
    historyQueueIndex: 0,
    requestedCount: 50,
    matchesRemaining: 0,
    hasMore: false,
    hasNextHistoryQueue: false,
    matchesFound: 0,
    matchesImported: 0,
    matchesSkipped: 0,
    matchesFailed: 0,
    error: null,
    ...overrides,
  };
}

export function matchRow(overrides: Partial<MatchRow> = {}): MatchRow {
  return {
    matchId: 'EUW1_7100',
    placement: 2,
    championId: 103,
    championName: 'Ahri',
    iconPath: null,
    gameCreatedAt: '2026-02-27T18:30:00Z',
    gameDuration: 1265,
    kills: 9,
    deaths: 4,
    assists: 7,
    teamCount: 8,
    teammates: [
      {
        championId: 1,
        championName: 'Annie',
        iconPath: null,
        riotIdGameName: 'Morrow Finch',
        riotIdTagline: 'EUW',
      },
    ],
    ...overrides,
  };
}

export function dashboard(overrides: Partial<Dashboard> = {}): Dashboard {
  return {
    player: player(),
    latestSyncJob: null,
    analytics: {
      totals: { totalMatches: 120, totalPlaytimeSeconds: 151_200 },
      placement: {
        average: 3.456,
        ratedMatches: 120,
        top3Rate: 0.456,
        top3Count: 55,
        best: 1,
        top1Rate: 0.21,
      },
      trend: { direction: 'improving', delta: 0.5 },
      champions: [
        { championId: 103, championName: 'Ahri', iconPath: null, games: 30, bestPlacement: 1 },
        { championId: 1, championName: 'Annie', iconPath: null, games: 20, bestPlacement: 2 },
        { championId: 22, championName: 'Ashe', iconPath: null, games: 12, bestPlacement: null },
        { championId: 99, championName: 'Lux', iconPath: null, games: 9, bestPlacement: 3 },
        { championId: 86, championName: 'Garen', iconPath: null, games: 4, bestPlacement: 5 },
      ],
      allChampions: [],
    },
    vorlith: null,
    matches: [matchRow()],
    filters: { applied: {}, availableChampions: ['Ahri', 'Annie', 'Ashe'] },
    pagination: { offset: 0, limit: 50, total: 120, hasMore: true, nextOffset: 50 },
    ...overrides,
  };
}

export function participant(
  overrides: Partial<MatchDetails['subteams'][number]['participants'][number]> = {},
): MatchDetails['subteams'][number]['participants'][number] {
  return {
    championId: 103,
    championName: 'Ahri',
    iconPath: null,
    riotIdGameName: 'Vexa Lumen',
    riotIdTagline: 'EUW',
    kills: 9,
    deaths: 4,
    assists: 7,
    augments: [],
    items: [],
    ...overrides,
  };
}

export interface ServiceScript {
  // Answers for the dashboard, in order; the last one repeats.
  dashboards?: (Dashboard | DesktopResponse)[];
  // Answers for sync starts, in order; each may look at the request body.
  starts?: (DesktopResponse | ((body: unknown) => DesktopResponse))[];
  // Jobs (or whole responses) for status reads, in order; the last one repeats.
  polls?: (SyncJob | DesktopResponse)[];
  // Answers for match requests, by match id.
  matches?: Record<string, DesktopResponse>;
}

export interface ScriptedService {
  request: (request: DesktopRequest) => Promise<DesktopResponse>;
  log: DesktopRequest[];
  script: ServiceScript;
  // The bodies of the sync starts sent so far.
  starts(): unknown[];
  count(method: string, prefix: string): number;
}

function isResponse(value: unknown): value is DesktopResponse {
  return typeof value === 'object' && value !== null && 'status' in value && 'body' in value;
}

export function accepted(body: SyncJob, extra: Record<string, unknown> = {}): DesktopResponse {
  return { status: 202, body: { job: body, alreadyRunning: false, ...extra } };
}

export function problem(status: number, message: string, extra: Record<string, unknown> = {}) {
  return { status, body: { error: { code: 'X', message, ...extra } } };
}

// A service that answers from the script. Requests are answered on a later turn, as the shell
// does, and every request is logged.
export function scriptedService(script: ServiceScript = {}): ScriptedService {
  const log: DesktopRequest[] = [];
  let dashboards = 0;
  let starts = 0;
  let polls = 0;
  const pick = <T>(list: T[] | undefined, index: number): T | undefined =>
    list === undefined || list.length === 0 ? undefined : list[Math.min(index, list.length - 1)];
  const answer = (request: DesktopRequest): DesktopResponse => {
    const path = request.path;
    if (path.startsWith('/api/desktop/v2/player/')) {
      const next = pick(script.dashboards, dashboards++) ?? dashboard();
      return isResponse(next) ? next : { status: 200, body: next };
    }
    if (path.startsWith('/api/player/') && request.method === 'POST') {
      const next = script.starts?.[starts++];
      if (next === undefined) return accepted(job({ status: 'PENDING' }));
      return typeof next === 'function' ? next(request.body) : next;
    }
    if (path.startsWith('/api/player/')) {
      const next = pick(script.polls, polls++);
      if (next === undefined) return { status: 200, body: { job: null } };
      return isResponse(next) ? next : { status: 200, body: { job: next } };
    }
    if (path.startsWith('/api/matches/')) {
      const id = decodeURIComponent(path.slice('/api/matches/'.length));
      return script.matches?.[id] ?? problem(404, 'Gone.');
    }
    return problem(404, 'Unknown path.');
  };
  return {
    log,
    script,
    request: (request) => {
      log.push(request);
      return Promise.resolve().then(() => answer(request));
    },
    starts: () =>
      log.filter((r) => r.method === 'POST' && r.path.endsWith('/sync')).map((r) => r.body),
    count: (method, prefix) =>
      log.filter((r) => r.method === method && r.path.startsWith(prefix)).length,
  };
}
