// The workspace frame: sidebar, header, offline banner and the content area the views render
// into, with the Riot ID lookup dialog, the party chat and the match details dialog on top.
import { WifiOff } from 'lucide-preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AccountView } from './community/AccountView';
import { DesktopNotices, requestNoticePermission } from './community/desktopNotices';
import { BOARD_FAILURE, PartyBoardView } from './community/PartyBoardView';
import { PartyChat } from './community/PartyChat';
import { useProfile } from './profile/ProfileContext';
import type { RealtimeModule } from './realtime';
import { ViewBoundary, VIEW_FAILURE } from './ui/ViewBoundary';
import type { ViewFailure } from './ui/ViewBoundary';
import { CHAMPIONS_FAILURE, ChampionRecordView } from './views/champions/ChampionRecordView';
import { COMPANION_FAILURE, CompanionView } from './views/companion/CompanionView';
import { MatchDetailsDialog } from './views/history/MatchDetailsDialog';
import { HISTORY_FAILURE, MatchHistoryView } from './views/history/MatchHistoryView';
import { OVERVIEW_FAILURE, OverviewView } from './views/overview/OverviewView';
import { VORLITH_FAILURE, VorlithView } from './views/vorlith/VorlithView';
import { WorkspaceContext, type RouteId, type WorkspaceApi } from './workspace/context';
import { Header } from './workspace/Header';
import { LandingCard } from './workspace/LandingCard';
import { LookupDialog } from './workspace/LookupDialog';
import { loadDesktopNotifications, saveDesktopNotifications } from './workspace/preferences';
import { useHashRoute } from './workspace/router';
import { SettingsView } from './workspace/SettingsView';
import { Sidebar } from './workspace/Sidebar';

export interface WorkspaceProps {
  // Loads the realtime messaging client for the party chat; handed in so that tests can replace
  // it and so that the client stays out of the workspace script until a chat needs it.
  loadRealtime: () => Promise<RealtimeModule>;
  // Whether the page runs inside the desktop shell, decided once when the page starts.
  inShell: boolean;
}

// Routes whose views show a tracked profile's data; without a profile they show the landing card.
const PROFILE_ROUTES: ReadonlySet<RouteId> = new Set([
  'overview',
  'history',
  'champions',
  'vorlith',
]);

// The sentence each view shows when it could not be shown at all.
const FAILURES: Partial<Record<RouteId, ViewFailure>> = {
  overview: OVERVIEW_FAILURE,
  history: HISTORY_FAILURE,
  champions: CHAMPIONS_FAILURE,
  vorlith: VORLITH_FAILURE,
  companion: COMPANION_FAILURE,
  queue: BOARD_FAILURE,
};

// One boundary per view, keyed by the route, so that moving to another view always starts
// without the previous view's failure. "Try again" on a profile view also asks for the
// dashboard again, since a view that failed may have failed on what it was given.
function GuardedContent(props: { route: RouteId; preferredChampion: string | null }) {
  const { retryDashboard } = useProfile();
  const profileView = PROFILE_ROUTES.has(props.route);
  return (
    <ViewBoundary
      key={props.route}
      failure={FAILURES[props.route] ?? VIEW_FAILURE}
      {...(profileView ? { onRetry: retryDashboard } : {})}
    >
      <Content {...props} />
    </ViewBoundary>
  );
}

function Content({
  route,
  preferredChampion,
}: {
  route: RouteId;
  preferredChampion: string | null;
}) {
  const { player } = useProfile();
  if (player === null && PROFILE_ROUTES.has(route)) return <LandingCard />;
  switch (route) {
    case 'overview':
      return <OverviewView />;
    case 'history':
      return <MatchHistoryView />;
    case 'champions':
      return <ChampionRecordView />;
    case 'vorlith':
      return <VorlithView />;
    case 'companion':
      return <CompanionView preferredChampion={preferredChampion} />;
    case 'queue':
      return <PartyBoardView />;
    case 'account':
      return <AccountView />;
    default:
      return <SettingsView />;
  }
}

function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    window.addEventListener('online', up);
    window.addEventListener('offline', down);
    return () => {
      window.removeEventListener('online', up);
      window.removeEventListener('offline', down);
    };
  }, []);
  return online;
}

// The motion setting lives on the document element, where the stylesheet reads it; the
// attribute goes away with the workspace.
function useMotionAttribute(reducedMotion: boolean): void {
  useEffect(() => {
    document.documentElement.setAttribute('data-motion', reducedMotion ? 'quiet' : 'full');
  }, [reducedMotion]);
  useEffect(() => () => document.documentElement.removeAttribute('data-motion'), []);
}

// The desktop notifications of the party chat and board. They are shown only while the window
// is in the background and go away as soon as it has the focus again; switching the setting
// off takes away those already shown.
function useDesktopNotices(enabled: boolean, inShell: boolean): DesktopNotices {
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;
  const notices = useMemo(
    () =>
      new DesktopNotices({
        enabled: () => enabledRef.current,
        focused: () => document.hasFocus(),
      }),
    [],
  );
  useEffect(() => {
    if (!enabled) {
      notices.clear();
      return undefined;
    }
    if (inShell) requestNoticePermission();
    const onFocus = () => notices.clear();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [enabled, inShell, notices]);
  useEffect(() => () => notices.clear(), [notices]);
  return notices;
}

// The notification switch starts from the choice kept on this computer and keeps every change.
function useDesktopNotificationsSetting(): [boolean, (on: boolean) => void] {
  const [on, setOn] = useState(loadDesktopNotifications);
  const set = useCallback((next: boolean) => {
    saveDesktopNotifications(next);
    setOn(next);
  }, []);
  return [on, set];
}

export function Workspace({ loadRealtime, inShell }: WorkspaceProps) {
  const [route, navigate] = useHashRoute();
  const [lookupOpen, setLookupOpen] = useState(true);
  const [reducedMotion, setReducedMotion] = useState(false);
  const [desktopNotifications, setDesktopNotifications] = useDesktopNotificationsSetting();
  const notices = useDesktopNotices(desktopNotifications, inShell);
  const [preferredChampion, setPreferredChampion] = useState<string | null>(null);
  const online = useOnline();
  useMotionAttribute(reducedMotion);

  const api = useMemo<WorkspaceApi>(
    () => ({
      route,
      navigate,
      openLookup: () => setLookupOpen(true),
      reducedMotion,
      setReducedMotion,
      desktopNotifications,
      setDesktopNotifications,
      notices,
      online,
      preferredChampion,
      setPreferredChampion,
    }),
    [
      route,
      navigate,
      reducedMotion,
      desktopNotifications,
      setDesktopNotifications,
      notices,
      online,
      preferredChampion,
    ],
  );

  return (
    <WorkspaceContext.Provider value={api}>
      <div
        class={`workspace${online ? '' : ' is-offline'}`}
        data-shell={inShell ? 'present' : 'absent'}
      >
        <Sidebar />
        <div class="workspace-main">
          <Header />
          {!online && (
            <div class="offline-banner" role="status">
              <WifiOff size={15} aria-hidden="true" /> You’re offline. Cached local chrome is
              available; Arena data will retry when the connection returns.
            </div>
          )}
          {/* The content area scrolls; it is a tab stop so that the arrow and page keys scroll views
              that hold nothing else to focus, such as Vorlith. */}
          <main class="workspace-content" tabIndex={0}>
            <div class="view-stack" data-route={route}>
              <GuardedContent route={route} preferredChampion={preferredChampion} />
            </div>
          </main>
        </div>
      </div>
      {/* The chat floats above every view; if it fails, its card floats in the same corner. */}
      <ViewBoundary failure={VIEW_FAILURE} frame="cq-chat">
        <PartyChat loadRealtime={loadRealtime} />
      </ViewBoundary>
      <LookupDialog open={lookupOpen} onClose={() => setLookupOpen(false)} />
      <MatchDetailsDialog />
    </WorkspaceContext.Provider>
  );
}
