// The tracked profile's data flow: dashboard pages with filters, the sync controller that starts
// and follows the service's match imports, and the stored match behind the details dialog.
//
// This is plain TypeScript on purpose. Every answer arrives asynchronously and may be overtaken
// by a newer request or by another tracked profile, so each kind of request carries its own
// generation counter and the tracked puuid; an answer changes state only when both still match.
// The request function and the timers are injected, so tests can walk a whole import with fake
// timers and scripted answers.
import type { DesktopRequest, DesktopResponse } from '../transport';
import { desktopRequest, messageOr, readApiProblem, responseProblemMessage } from '../transport';
import { readDashboard, readJobAnswer, readMatchDetails } from './readers';
import type {
  Dashboard,
  Filters,
  LoadState,
  MatchDetails,
  MatchRow,
  SyncCursor,
  SyncJob,
  TrackedPlayer,
} from './types';

export const BATCH_SIZE = 50;
export const CHUNK_CAP = 500;
export const HISTORY_PAUSE_MS = 16_000;
export const POLL_INTERVAL_MS = 1_500;
export const DEFAULT_RETRY_AFTER_SECONDS = 15;
// The longest rate-limit wait the import honours. A timer cannot wait longer than 2^31 - 1 ms
// (a longer delay fires at once), so an unbounded wait from the service would turn into a loop
// of instant retries; a quarter of an hour is long enough for any real limit to pass.
export const MAX_RETRY_AFTER_SECONDS = 15 * 60;

export const RECENT_CURSOR: Readonly<SyncCursor> = Object.freeze({
  history: false,
  start: 0,
  queueIndex: 0,
  chunks: 0,
});
export const FRESH_HISTORY_CURSOR: Readonly<SyncCursor> = Object.freeze({
  history: true,
  start: 0,
  queueIndex: 0,
  chunks: 0,
});

const NO_CONNECTION = 'Could not reach Quenbrastile. Check your connection and try again.';
const JOB_STOPPED = 'The sync stopped before it finished.';

export interface ProfileState {
  player: TrackedPlayer | null;
  dashboard: Dashboard | null;
  dashboardState: LoadState;
  dashboardProblem: string | null;
  filters: Filters;
  job: SyncJob | null;
  starting: boolean;
  notice: string | null;
  problem: string | null;
  cursor: SyncCursor | null;
  selectedMatch: MatchRow | null;
  details: MatchDetails | null;
  detailsState: LoadState;
  detailsProblem: string | null;
}

export const INITIAL_PROFILE_STATE: ProfileState = {
  player: null,
  dashboard: null,
  dashboardState: 'idle',
  dashboardProblem: null,
  filters: {},
  job: null,
  starting: false,
  notice: null,
  problem: null,
  cursor: null,
  selectedMatch: null,
  details: null,
  detailsState: 'idle',
  detailsProblem: null,
};

export type TimerHandle = unknown;

export interface Timers {
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(callback: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

// Looked up at call time, so fake timers installed after the controller was made still apply.
const globalTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface ProfileControllerOptions {
  request?: (request: DesktopRequest) => Promise<DesktopResponse>;
  timers?: Timers;
  // Called when a newly tracked profile should be shown, so the frame can switch to Overview.
  onTracked?: () => void;
}

export function isActiveJob(job: SyncJob | null | undefined): boolean {
  return job?.status === 'PENDING' || job?.status === 'RUNNING';
}

function isOk(status: number): boolean {
  return status >= 200 && status < 300;
}

// The wait of a rate-limit answer in whole seconds: at least one, at most the cap, and the
// default when the answer names none that can be used.
export function rateLimitWait(retryAfterSeconds: number | undefined): number {
  const given =
    retryAfterSeconds === undefined || Number.isNaN(retryAfterSeconds)
      ? DEFAULT_RETRY_AFTER_SECONDS
      : retryAfterSeconds;
  return Math.min(MAX_RETRY_AFTER_SECONDS, Math.max(1, Math.ceil(given)));
}

// Only filter values that are set and not empty or zero reach the service.
export function activeFilters(filters: Filters): Filters {
  const result: Filters = {};
  if (filters.champion !== undefined && filters.champion !== '') result.champion = filters.champion;
  if (filters.placementMin) result.placementMin = filters.placementMin;
  if (filters.placementMax) result.placementMax = filters.placementMax;
  if (filters.days) result.days = filters.days;
  return result;
}

// The dashboard path: `limit`, `offset`, then the set filters in a fixed order, each value
// URI-component encoded.
export function dashboardPath(puuid: string, filters: Filters, offset: number): string {
  const set = activeFilters(filters);
  const pairs: [string, string][] = [
    ['limit', String(BATCH_SIZE)],
    ['offset', String(offset)],
  ];
  if (set.champion !== undefined) pairs.push(['champion', set.champion]);
  if (set.placementMin !== undefined) pairs.push(['placementMin', String(set.placementMin)]);
  if (set.placementMax !== undefined) pairs.push(['placementMax', String(set.placementMax)]);
  if (set.days !== undefined) pairs.push(['days', String(set.days)]);
  const query = pairs.map(([key, value]) => `${key}=${encodeURIComponent(value)}`).join('&');
  return `/api/desktop/v2/player/${encodeURIComponent(puuid)}?${query}`;
}

export function cursorFromJob(job: SyncJob): SyncCursor | null {
  if (!job.history) return null;
  return { history: true, start: job.historyStart, queueIndex: job.historyQueueIndex, chunks: 0 };
}

// Where a history import goes after a finished batch, or null when it is complete, failed or
// has used up its batch allowance.
export function nextSyncCursor(cursor: SyncCursor, job: SyncJob): SyncCursor | null {
  if (!cursor.history || job.status === 'FAILED' || cursor.chunks >= CHUNK_CAP) return null;
  if (job.matchesRemaining > 0) return { ...cursor, chunks: cursor.chunks + 1 };
  if (job.hasMore) {
    return { ...cursor, start: job.historyStart + job.requestedCount, chunks: cursor.chunks + 1 };
  }
  if (job.hasNextHistoryQueue) {
    return {
      ...cursor,
      start: 0,
      queueIndex: job.historyQueueIndex + 1,
      chunks: cursor.chunks + 1,
    };
  }
  return null;
}

// The cursor to follow a history job with. When the stored cursor already points at the same
// window it is kept, so that reloading the dashboard in the middle of an import does not reset
// the batch count that enforces the cap.
function followCursor(stored: SyncCursor | null, job: SyncJob): SyncCursor | null {
  const fromJob = cursorFromJob(job);
  if (
    fromJob !== null &&
    stored !== null &&
    stored.history &&
    stored.start === fromJob.start &&
    stored.queueIndex === fromJob.queueIndex
  ) {
    return stored;
  }
  return fromJob;
}

interface DashboardRequest {
  puuid: string;
  filters: Filters;
  offset: number;
}

export class ProfileController {
  private state: ProfileState = INITIAL_PROFILE_STATE;
  private readonly listeners = new Set<(state: ProfileState) => void>();
  private readonly request: (request: DesktopRequest) => Promise<DesktopResponse>;
  private readonly timers: Timers;
  private readonly onTracked: () => void;

  private dashboardGeneration = 0;
  private startGeneration = 0;
  private flowGeneration = 0;
  private matchGeneration = 0;
  private lastRequest: DashboardRequest | null = null;
  private pollTimer: TimerHandle | null = null;
  private batchTimer: TimerHandle | null = null;
  private pollInFlight = false;
  private disposed = false;

  constructor(options: ProfileControllerOptions = {}) {
    this.request = options.request ?? desktopRequest;
    this.timers = options.timers ?? globalTimers;
    this.onTracked = options.onTracked ?? (() => {});
  }

  getState(): ProfileState {
    return this.state;
  }

  subscribe(listener: (state: ProfileState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(change: Partial<ProfileState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener(this.state);
  }

  private currentPuuid(): string | null {
    return this.state.player?.puuid ?? null;
  }

  // Ends every loop and makes every late answer stale; used when the workspace goes away.
  dispose(): void {
    this.stopPolling();
    this.cancelBatch();
    this.dashboardGeneration += 1;
    this.startGeneration += 1;
    this.flowGeneration += 1;
    this.matchGeneration += 1;
    this.disposed = true;
    this.listeners.clear();
  }

  // ---- Tracking and the dashboard ----

  track(player: TrackedPlayer): void {
    this.startGeneration += 1;
    this.flowGeneration += 1;
    this.matchGeneration += 1;
    this.stopPolling();
    this.cancelBatch();
    this.lastRequest = null;
    this.update({
      ...INITIAL_PROFILE_STATE,
      player,
    });
    this.onTracked();
    this.loadDashboard(player, {}, 0);
  }

  private loadDashboard(player: TrackedPlayer, filters: Filters, offset: number): void {
    const generation = ++this.dashboardGeneration;
    const page = Math.max(0, Math.trunc(Number.isFinite(offset) ? offset : 0));
    const puuid = player.puuid;
    this.lastRequest = { puuid, filters, offset: page };
    this.update({ dashboardState: 'loading', dashboardProblem: null });
    const current = () => generation === this.dashboardGeneration && this.currentPuuid() === puuid;
    this.request({ method: 'GET', path: dashboardPath(puuid, filters, page) }).then(
      (response) => {
        if (!current()) return;
        if (!isOk(response.status)) {
          this.update({
            dashboardState: 'error',
            dashboardProblem: responseProblemMessage(
              response,
              'This Arena profile could not be loaded.',
            ),
          });
          return;
        }
        const dashboard = readDashboard(response.body);
        if (dashboard === null) {
          // No problem text: each view then shows its own sentence for a profile that could
          // not be loaded, and the tracked player stays as it was.
          this.update({ dashboardState: 'error', dashboardProblem: null });
          return;
        }
        this.receiveDashboard(dashboard);
      },
      (error: unknown) => {
        if (!current()) return;
        this.update({ dashboardState: 'error', dashboardProblem: messageOr(error, NO_CONNECTION) });
      },
    );
  }

  private receiveDashboard(dashboard: Dashboard): void {
    const change: Partial<ProfileState> = { dashboard, player: dashboard.player };
    const job = dashboard.latestSyncJob ?? null;
    change.job = job;
    let follow = false;
    if (job !== null && isActiveJob(job)) {
      if (job.history) change.cursor = followCursor(this.state.cursor, job);
      change.notice = job.history
        ? 'Resuming the full-history import already running for this profile.'
        : 'Following the sync already running for this profile.';
      follow = true;
    } else if (job !== null && job.status === 'FAILED') {
      if (job.history) change.cursor = followCursor(this.state.cursor, job);
      change.problem = job.error ?? JOB_STOPPED;
    }
    change.dashboardState = 'ready';
    this.update(change);
    if (follow) this.startPolling();
  }

  // The same page again after a sync, or the first page when the last request was for someone else.
  private reloadAfterSync(): void {
    this.stopPolling();
    const player = this.state.player;
    if (player === null) return;
    const last = this.lastRequest;
    if (last !== null && last.puuid === player.puuid) {
      this.loadDashboard(player, last.filters, last.offset);
    } else {
      this.loadDashboard(player, {}, 0);
    }
  }

  retryDashboard(): void {
    const player = this.state.player;
    if (player === null) return;
    const last = this.lastRequest;
    if (last !== null && last.puuid === player.puuid) {
      this.loadDashboard(player, last.filters, last.offset);
    } else {
      this.loadDashboard(player, this.state.filters, 0);
    }
  }

  setFilters(filters: Filters): void {
    const player = this.state.player;
    if (player === null) return;
    const set = activeFilters(filters);
    this.update({ filters: set });
    this.loadDashboard(player, set, 0);
  }

  loadPage(offset: number): void {
    const player = this.state.player;
    if (player === null) return;
    this.loadDashboard(player, this.state.filters, offset);
  }

  // ---- Sync ----

  startRecent(): void {
    this.startSync(RECENT_CURSOR);
  }

  startHistory(): void {
    this.startSync(FRESH_HISTORY_CURSOR);
  }

  // Resumes from the stored cursor, so an interrupted history import continues in place.
  retrySync(): void {
    this.startSync(null);
  }

  startSync(given: SyncCursor | null): void {
    const player = this.state.player;
    if (player === null || this.state.starting) return;
    const cursor: SyncCursor = { ...(given ?? this.state.cursor ?? RECENT_CURSOR) };
    const startGeneration = ++this.startGeneration;
    const flowGeneration = ++this.flowGeneration;
    const puuid = player.puuid;
    this.stopPolling();
    this.cancelBatch();
    const change: Partial<ProfileState> = { starting: true, problem: null };
    if (cursor.history) {
      change.cursor = cursor;
      change.notice =
        cursor.chunks > 0
          ? 'Starting the next full-history batch…'
          : 'Starting the full Arena history import…';
    }
    this.update(change);
    const body = cursor.history
      ? {
          count: BATCH_SIZE,
          history: true,
          start: cursor.start,
          historyQueueIndex: cursor.queueIndex,
        }
      : { count: BATCH_SIZE, history: false };
    const current = () => flowGeneration === this.flowGeneration && this.currentPuuid() === puuid;
    const settle = () => {
      if (startGeneration === this.startGeneration) this.update({ starting: false });
    };
    this.request({
      method: 'POST',
      path: `/api/player/${encodeURIComponent(puuid)}/sync`,
      body,
    })
      .then(
        (response) => {
          if (current()) this.receiveStart(cursor, response);
        },
        (error: unknown) => {
          if (!current()) return;
          this.update({
            problem: messageOr(
              error,
              'Could not start the sync. Check your connection and try again.',
            ),
          });
        },
      )
      .finally(settle);
  }

  private receiveStart(cursor: SyncCursor, response: DesktopResponse): void {
    if (response.status === 429) {
      const problem = readApiProblem(response.body);
      if (cursor.history && cursor.chunks < CHUNK_CAP) {
        const wait = rateLimitWait(problem?.retryAfterSeconds);
        const lead = problem?.message ?? 'The import reached its request limit.';
        this.update({
          cursor,
          notice: `${lead} It will resume in ${wait} second${wait === 1 ? '' : 's'}.`,
        });
        this.scheduleStart(cursor, (wait + 1) * 1000);
        return;
      }
      this.update({
        problem:
          problem?.message ?? 'Too many syncs have started recently. Please wait and try again.',
      });
      return;
    }
    const job = readJobAnswer(response.body);
    if (response.status !== 202 || job === null) {
      this.update({ problem: responseProblemMessage(response, 'The sync could not be started.') });
      return;
    }
    const answer = response.body as { alreadyRunning?: unknown; message?: unknown };
    if (answer.alreadyRunning === true) {
      this.update({
        job,
        cursor: cursorFromJob(job) ?? (cursor.history ? cursor : null),
        notice:
          typeof answer.message === 'string' && answer.message !== ''
            ? answer.message
            : 'A sync is already running for this profile. Following it here.',
      });
    } else {
      this.update({ job, cursor });
    }
    this.startPolling();
  }

  private scheduleStart(cursor: SyncCursor, ms: number): void {
    this.cancelBatch();
    this.batchTimer = this.timers.setTimeout(() => {
      this.batchTimer = null;
      this.startSync(cursor);
    }, ms);
  }

  private cancelBatch(): void {
    if (this.batchTimer !== null) {
      this.timers.clearTimeout(this.batchTimer);
      this.batchTimer = null;
    }
  }

  private startPolling(): void {
    this.stopPolling();
    this.pollTimer = this.timers.setInterval(() => this.poll(), POLL_INTERVAL_MS);
    this.poll();
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) {
      this.timers.clearInterval(this.pollTimer);
      this.pollTimer = null;
    }
  }

  private poll(): void {
    const player = this.state.player;
    if (player === null || this.pollInFlight || this.disposed) return;
    this.pollInFlight = true;
    const flowGeneration = this.flowGeneration;
    const puuid = player.puuid;
    this.request({ method: 'GET', path: `/api/player/${encodeURIComponent(puuid)}/sync` })
      .then(
        (response) => {
          if (flowGeneration !== this.flowGeneration || this.currentPuuid() !== puuid) return;
          if (!isOk(response.status)) return;
          const job = readJobAnswer(response.body);
          if (job !== null) this.receivePoll(job);
        },
        // A poll that fails just waits for the next one.
        () => {},
      )
      .finally(() => {
        this.pollInFlight = false;
      });
  }

  private receivePoll(job: SyncJob): void {
    this.update({ job });
    if (isActiveJob(job)) return;
    this.stopPolling();
    const stored = this.state.cursor;
    if (job.status === 'FAILED') {
      this.update({
        cursor: stored !== null && stored.history ? stored : cursorFromJob(job),
        notice: null,
        problem: job.error ?? JOB_STOPPED,
      });
      this.reloadAfterSync();
      return;
    }
    if (stored !== null && stored.history && !job.history) {
      // A recent sync was already running when the full history was asked for; now that it has
      // finished, the requested import begins.
      this.update({
        notice: 'The current update finished. Starting your requested full-history import…',
      });
      this.scheduleStart(stored, 0);
      return;
    }
    const next = stored !== null ? nextSyncCursor(stored, job) : null;
    if (next !== null) {
      this.update({
        cursor: next,
        notice: 'Full history import: waiting briefly before the next Riot-safe batch.',
      });
      this.scheduleStart(next, HISTORY_PAUSE_MS);
      return;
    }
    this.update({ cursor: null, notice: null });
    this.reloadAfterSync();
  }

  // ---- Match details ----

  openMatch(row: MatchRow): void {
    const player = this.state.player;
    if (player === null) return;
    const generation = ++this.matchGeneration;
    const puuid = player.puuid;
    this.update({
      selectedMatch: row,
      details: null,
      detailsProblem: null,
      detailsState: 'loading',
    });
    const current = () => generation === this.matchGeneration && this.currentPuuid() === puuid;
    this.request({ method: 'GET', path: `/api/matches/${encodeURIComponent(row.matchId)}` }).then(
      (response) => {
        if (!current()) return;
        if (!isOk(response.status)) {
          this.update({
            detailsState: 'error',
            detailsProblem: responseProblemMessage(
              response,
              'This stored match could not be loaded.',
            ),
          });
          return;
        }
        const details = readMatchDetails(response.body);
        // Without a problem text the dialog shows its own sentence for an unreadable match.
        this.update(
          details === null
            ? { detailsState: 'error', detailsProblem: null }
            : { details, detailsState: 'ready' },
        );
      },
      (error: unknown) => {
        if (!current()) return;
        this.update({
          detailsState: 'error',
          detailsProblem: messageOr(error, 'Could not load this stored match.'),
        });
      },
    );
  }

  retryMatch(): void {
    const row = this.state.selectedMatch;
    if (row !== null) this.openMatch(row);
  }

  closeMatch(): void {
    this.matchGeneration += 1;
    this.update({ selectedMatch: null, details: null, detailsState: 'idle', detailsProblem: null });
  }
}
