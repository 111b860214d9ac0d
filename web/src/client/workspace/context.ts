// Workspace-level state that views read and change: the route, the lookup dialog, the
// motion setting, the online flag and the champion handed from the Champion record to Dudod
// Izuzirezo.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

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
  online: true,
  preferredChampion: null,
  setPreferredChampion: noop,
});

export function useWorkspace(): WorkspaceApi {
  return useContext(WorkspaceContext);
}
