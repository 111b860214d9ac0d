// Workspace-level state that views read and change: the route, the lookup dialog, the
// motion and notification settings, the online flag and the champion handed from the Champion
// record to Dudod Izuzirezo.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { DesktopNotices } from '../community/desktopNotices';

export const ROUTE_IDS = [
  'overview',
  'history',
  'champions',
  'vorlith',
  'companion',
  'queue',
  'account',
  'settings',
] as const;

export type RouteId = (typeof ROUTE_IDS)[number];

export interface WorkspaceApi {
  route: RouteId;
  navigate(route: RouteId): void;
  openLookup(): void;
  reducedMotion: boolean;
  setReducedMotion(on: boolean): void;
  desktopNotifications: boolean;
  setDesktopNotifications(on: boolean): void;
  // Raises the desktop notifications of the party chat and board while they are switched on.
  notices: DesktopNotices;
  online: boolean;
  preferredChampion: string | null;
  setPreferredChampion(name: string | null): void;
}

const noop = () => {};

export const WorkspaceContext = createContext<WorkspaceApi>({
  route: 'overview',
  navigate: noop,
  openLookup: noop,
  reducedMotion: false,
  setReducedMotion: noop,
  desktopNotifications: false,
  setDesktopNotifications: noop,
  notices: new DesktopNotices({ enabled: () => false, focused: () => true }),
  online: true,
  preferredChampion: null,
  setPreferredChampion: noop,
});

export function useWorkspace(): WorkspaceApi {
  return useContext(WorkspaceContext);
}
