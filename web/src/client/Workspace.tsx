// The workspace frame: sidebar, header, offline banner and the content area the views render
// into, with the Riot ID lookup dialog, the party chat and the match details dialog on top.
import { WifiOff } from 'lucide-preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { AccountView } from './community/AccountView';
import { PartyBoardView } from './community/PartyBoardView';
import { PartyChat } from './community/PartyChat';
import { useProfile } from './profile/ProfileContext';
import type { RealtimeModule } from './realtime';
import { ChampionRecordView } from './views/champions/ChampionRecordView';
import { CompanionView } from './views/companion/CompanionView';
import { MatchDetailsDialog } from './views/history/MatchDetailsDialog';
import { MatchHistoryView } from './views/history/MatchHistoryView';
import { OverviewView } from './views/overview/OverviewView';
import { VorlithView } from './views/vorlith/VorlithView';
import { WorkspaceContext, type RouteId, type WorkspaceApi } from './workspace/context';
import { Header } from './workspace/Header';
import { LandingCard } from './workspace/LandingCard';
import { LookupDialog } from './workspace/LookupDialog';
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

export function Workspace({ loadRealtime, inShell }: WorkspaceProps) {
  const [route, navigate] = useHashRoute();
  const [lookupOpen, setLookupOpen] = useState(true);
  const [reducedMotion, setReducedMotion] = useState(false);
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
      online,
      preferredChampion,
      setPreferredChampion,
    }),
    [route, navigate, reducedMotion, online, preferredChampion],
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
          <main class="workspace-content">
            <div class="view-stack" data-route={route}>
              <Content route={route} preferredChampion={preferredChampion} />
            </div>
          </main>
        </div>
      </div>
      <PartyChat loadRealtime={loadRealtime} />
      <LookupDialog open={lookupOpen} onClose={() => setLookupOpen(false)} />
      <MatchDetailsDialog />
    </WorkspaceContext.Provider>
  );
}
