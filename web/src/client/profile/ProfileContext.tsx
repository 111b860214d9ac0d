// The tracked profile's state and its entry points, shared by the frame and the views.
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext } from 'preact/hooks';
import type {
  Dashboard,
  Filters,
  LoadState,
  MatchDetails,
  MatchRow,
  SyncJob,
  TrackedPlayer,
} from './types';

// How a sync is started: the recent matches, a fresh full-history import, or "retry", which
// resumes the import being followed from its stored cursor.
export type SyncStart = 'recent' | 'history' | 'retry';

export interface ProfileApi {
  player: TrackedPlayer | null;
  dashboard: Dashboard | null;
  dashboardState: LoadState;
  dashboardProblem: string | null;
  filters: Filters;
  job: SyncJob | null;
  starting: boolean;
  notice: string | null;
  problem: string | null;
  selectedMatch: MatchRow | null;
  details: MatchDetails | null;
  detailsState: LoadState;
  detailsProblem: string | null;
  track(player: TrackedPlayer): void;
  startSync(kind: SyncStart): void;
  retryDashboard(): void;
  setFilters(filters: Filters): void;
  loadPage(offset: number): void;
  openMatch(row: MatchRow): void;
  retryMatch(): void;
  closeMatch(): void;
}

const noop = () => {};

export const emptyProfile: ProfileApi = {
  player: null,
  dashboard: null,
  dashboardState: 'idle',
  dashboardProblem: null,
  filters: {},
  job: null,
  starting: false,
  notice: null,
  problem: null,
  selectedMatch: null,
  details: null,
  detailsState: 'idle',
  detailsProblem: null,
  track: noop,
  startSync: noop,
  retryDashboard: noop,
  setFilters: noop,
  loadPage: noop,
  openMatch: noop,
  retryMatch: noop,
  closeMatch: noop,
};

export const ProfileContext = createContext<ProfileApi>(emptyProfile);

export function useProfile(): ProfileApi {
  return useContext(ProfileContext);
}

// Holds the tracked profile for the running session. (Filled in with the sync controller.)
export function ProfileProvider({ children }: { children: ComponentChildren }) {
  return <ProfileContext.Provider value={emptyProfile}>{children}</ProfileContext.Provider>;
}
