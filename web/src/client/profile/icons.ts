import type { Dashboard } from './types';

// Champion id to icon path, from the champion journey. Rows that carry no icon of their own take
// it from here.
export function championIconLookup(dashboard: Dashboard | null): Map<number, string> {
  const lookup = new Map<number, string>();
  for (const entry of dashboard?.championJourney ?? []) {
    if (entry.iconPath) lookup.set(entry.championId, entry.iconPath);
  }
  return lookup;
}

export function iconFor(
  own: string | null | undefined,
  championId: number,
  lookup: Map<number, string>,
): string | null {
  return own ?? lookup.get(championId) ?? null;
}
