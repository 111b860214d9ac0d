// The header: the active view's name and the tracked profile with its Update button, or the
// Riot ID button while no profile is tracked.
import { LoaderCircle, RefreshCw, Search } from 'lucide-preact';
import { useProfile } from '../profile/ProfileContext';
import { Avatar } from '../ui/Avatar';
import { useWorkspace } from './context';
import { routeLabel } from './nav';

function UpdateButton() {
  const { job, starting, startSync } = useProfile();
  const syncing = job !== null && (job.status === 'PENDING' || job.status === 'RUNNING');
  const busy = starting || syncing;
  return (
    <button
      type="button"
      class="button button-secondary button-small"
      disabled={busy}
      onClick={() => startSync('recent')}
    >
      {busy ? (
        <>
          <LoaderCircle class="spin" size={14} aria-hidden="true" />
          {starting ? 'Starting…' : 'Syncing'}
        </>
      ) : (
        <>
          <RefreshCw size={14} aria-hidden="true" /> Update
        </>
      )}
    </button>
  );
}

export function Header() {
  const { route, openLookup } = useWorkspace();
  const { player } = useProfile();
  return (
    <header class="workspace-header">
      <div class="workspace-heading">
        <p class="eyebrow">Quenbrastile desktop</p>
        <h1>{routeLabel(route)}</h1>
      </div>
      <div class="header-actions">
        {player === null ? (
          <button type="button" class="button button-primary button-small" onClick={openLookup}>
            <Search size={14} aria-hidden="true" /> Riot ID
          </button>
        ) : (
          <>
            <div class="header-profile">
              <Avatar src={player.profileIconUrl} label={player.gameName} size="small" />
              <span class="header-profile-name">
                <strong>{player.gameName}</strong>
                <span>#{player.tagLine}</span>
              </span>
            </div>
            <UpdateButton />
          </>
        )}
      </div>
    </header>
  );
}
