// The sidebar's navigation items in display order. Settings has no item here: it has its own
// button at the bottom of the sidebar.
import type { LucideIcon } from 'lucide-preact';
import { Bot, CircleUser, Crown, History, LayoutDashboard, Sparkles, Users } from 'lucide-preact';
import type { RouteId } from './context';

export interface NavItem {
  route: Exclude<RouteId, 'settings'>;
  label: string;
  icon: LucideIcon;
  featured?: boolean;
  tag?: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { route: 'overview', label: 'Overview', icon: LayoutDashboard },
  { route: 'history', label: 'Match history', icon: History },
  { route: 'champions', label: 'Champion record', icon: Crown, featured: true },
  { route: 'vorlith', label: 'Vorlith', icon: Sparkles },
  { route: 'companion', label: 'Dudod Izuzirezo', icon: Bot },
  { route: 'queue', label: 'Rizod Ideva', icon: Users, tag: 'Beta' },
  { route: 'account', label: 'My account', icon: CircleUser, tag: 'Beta' },
];

// The heading the header shows for a route.
export function routeLabel(route: RouteId): string {
  if (route === 'settings') return 'Settings';
  return NAV_ITEMS.find((item) => item.route === route)?.label ?? 'Overview';
}
