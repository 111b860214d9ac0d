import type { LucideIcon } from 'lucide-preact';
import type { RealtimeModule } from './realtime';
import {
  Bot,
  CircleUser,
  Crown,
  History,
  LayoutDashboard,
  Settings,
  Sparkles,
  Users,
} from 'lucide-preact';

interface NavItem {
  route: string;
  label: string;
  icon: LucideIcon;
  featured?: boolean;
  tag?: string;
}

const NAV_ITEMS: readonly NavItem[] = [
  { route: 'overview', label: 'Overview', icon: LayoutDashboard },
  { route: 'history', label: 'Match history', icon: History },
  { route: 'champions', label: 'Champion record', icon: Crown, featured: true },
  { route: 'vorlith', label: 'Vorlith', icon: Sparkles },
  { route: 'companion', label: 'Dudod Izuzirezo', icon: Bot },
  { route: 'queue', label: 'Rizod Ideva', icon: Users, tag: 'Beta' },
  { route: 'account', label: 'My account', icon: CircleUser, tag: 'Beta' },
];

export interface WorkspaceProps {
  // Loads the realtime messaging client for the party chat; handed in so that tests can replace
  // it and so that the client stays out of the workspace script until it is needed.
  loadRealtime: () => Promise<RealtimeModule>;
  // Whether the page runs inside the desktop shell, decided once when the page starts.
  inShell: boolean;
}

// The frame of the workspace: the sidebar with its navigation and the content area that the
// views render into.
export function Workspace({ inShell }: WorkspaceProps) {
  return (
    <div class="workspace" data-shell={inShell ? 'present' : 'absent'}>
      <aside class="sidebar">
        <div class="brand" aria-label="Quenbrastile">
          <img src="/quenbrastile-mark.png" width={32} height={32} alt="" />
          <span>
            Quen<strong>brastile</strong>
          </span>
        </div>
        <nav aria-label="Workspace">
          <ul>
            {NAV_ITEMS.map(({ route, label, icon: Icon, featured, tag }) => (
              <li key={route}>
                <a href={`#${route}`} class={featured ? 'nav-item featured' : 'nav-item'}>
                  <Icon size={18} aria-hidden="true" />
                  <span>{label}</span>
                  {tag !== undefined && <span class="tag">{tag}</span>}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <a href="#settings" class="nav-item settings">
          <Settings size={18} aria-hidden="true" />
          <span>Settings</span>
        </a>
      </aside>
      <main class="content">
        <h1>Your Arena workspace</h1>
      </main>
    </div>
  );
}
