// The tracked profile's state and its entry points, shared by the frame and the views.
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ROUTE_IDS, useWorkspace } from '../workspace/context';
import type { ProfileControllerOptions, ProfileState } from './controller';
import { ProfileController } from './controller';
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
  // The position of the import being followed; the views only read whether one exists.
  cursor: SyncCursor | null;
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
  cursor: null,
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

export interface ProfileProviderProps {
  children: ComponentChildren;
  // Called after a newly tracked profile replaced the old one; by default the workspace switches
  // to Overview.
  onTracked?: () => void;
  // Hands the controller its request function and timers; tests replace them.
  options?: Omit<ProfileControllerOptions, 'onTracked'>;
}

function apiFor(controller: ProfileController, state: ProfileState): ProfileApi {
  return {
    ...state,
    track: (player) => controller.track(player),
    startSync: (kind) => {
      if (kind === 'recent') controller.startRecent();
      else if (kind === 'history') controller.startHistory();
      else controller.retrySync();
    },
    retryDashboard: () => controller.retryDashboard(),
    setFilters: (filters) => controller.setFilters(filters),
    loadPage: (offset) => controller.loadPage(offset),
    openMatch: (row) => controller.openMatch(row),
    retryMatch: () => controller.retryMatch(),
    closeMatch: () => controller.closeMatch(),
  };
}

// Holds the tracked profile for the running session: one controller for the life of the
// workspace, whose state every view reads through `useProfile()`.
export function ProfileProvider({ children, onTracked, options }: ProfileProviderProps) {
  const { navigate } = useWorkspace();
  const tracked = useRef<() => void>(() => {});
  tracked.current =
    onTracked ??
    (() => {
      navigate('overview');
      // The provider may sit outside the workspace's own context, where `navigate` does nothing;
      // the router follows the hash, so a hash naming another view is replaced. Without a route
      // in the hash the workspace already shows Overview, and the address is left alone.
      const route = window.location.hash.slice(1);
      if (route !== 'overview' && (ROUTE_IDS as readonly string[]).includes(route)) {
        window.location.hash = 'overview';
      }
    });
  const [controller] = useState(
    () => new ProfileController({ ...options, onTracked: () => tracked.current() }),
  );
  const [state, setState] = useState<ProfileState>(() => controller.getState());
  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    setState(controller.getState());
    return () => {
      unsubscribe();
      controller.dispose();
    };
  }, [controller]);
  const api = useMemo(() => apiFor(controller, state), [controller, state]);
  return <ProfileContext.Provider value={api}>{children}</ProfileContext.Provider>;
}
