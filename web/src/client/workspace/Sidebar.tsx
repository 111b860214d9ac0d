// The sidebar: the brand lockup, one button per view, and at the bottom the profile switcher
// and the Settings button.
import { ChevronsUpDown, Settings } from 'lucide-preact';
import { useProfile } from '../profile/ProfileContext';
import { Avatar } from '../ui/Avatar';
import { useWorkspace } from './context';
import { NAV_ITEMS } from './nav';

function ProfileSwitcher() {
  const { player } = useProfile();
  const { openLookup } = useWorkspace();
  // The accessible name holds the words the button shows, so that someone who speaks or reads
  // out what they see finds the button under that name.
  const name =
    player === null
      ? 'Choose a profile: Riot ID lookup'
      : `Change tracked profile, currently ${player.gameName}#${player.tagLine} ${player.platform.toUpperCase()}`;
  return (
    <button
      type="button"
      class="profile-switcher"
      aria-label={name}
      title={name}
      onClick={openLookup}
    >
      {player === null ? (
        <>
          <Avatar src={null} label="Quenbrastile" size="small" />
          <span class="profile-switcher-text">
            <strong>Choose a profile</strong>
            <span>Riot ID lookup</span>
          </span>
        </>
      ) : (
        <>
          <Avatar src={player.profileIconUrl} label={player.gameName} size="small" />
          <span class="profile-switcher-text">
            <strong>
              {player.gameName}#{player.tagLine}
            </strong>
            <span>{player.platform.toUpperCase()}</span>
          </span>
        </>
      )}
      <ChevronsUpDown class="profile-switcher-chevron" size={16} aria-hidden="true" />
    </button>
  );
}

export function Sidebar() {
  const { route, navigate } = useWorkspace();
  return (
    <aside class="sidebar" aria-label="Quenbrastile navigation">
      <div class="brand">
        <span class="brand-mark" aria-hidden="true" />
        <span class="brand-name">
          Quen<strong>brastile</strong>
        </span>
      </div>
      <p class="sidebar-caption" aria-hidden="true">
        Workspace
      </p>
      <nav class="sidebar-nav" aria-label="Workspace">
        {NAV_ITEMS.map(({ route: id, label, icon: Icon, featured, tag }) => {
          const active = route === id;
          const classes = ['nav-item', featured ? 'is-featured' : '', active ? 'is-active' : '']
            .filter(Boolean)
            .join(' ');
          return (
            <button
              key={id}
              type="button"
              class={classes}
              aria-label={label}
              aria-current={active ? 'page' : undefined}
              title={label}
              onClick={() => navigate(id)}
            >
              <Icon class="nav-icon" size={18} aria-hidden="true" />
              <span class="nav-label">{label}</span>
              {tag !== undefined && (
                <span class="nav-tag" aria-hidden="true">
                  {tag}
                </span>
              )}
            </button>
          );
        })}
      </nav>
      <div class="sidebar-footer">
        <ProfileSwitcher />
        <button
          type="button"
          class={`nav-item settings-button${route === 'settings' ? ' is-active' : ''}`}
          aria-current={route === 'settings' ? 'page' : undefined}
          aria-label="Settings"
          title="Settings"
          onClick={() => navigate('settings')}
        >
          <Settings class="nav-icon" size={18} aria-hidden="true" />
          <span class="nav-label">Settings</span>
        </button>
      </div>
    </aside>
  );
}
