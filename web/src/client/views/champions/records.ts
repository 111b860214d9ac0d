// The Champion record's entries and the client-side filters, sort orders and search over them.
// The dashboard is only read here; nothing of it is computed beyond what the cards show.
import type { ChampionJourneyEntry, Dashboard } from '../../profile/types';

export type ChampionEntry = ChampionJourneyEntry;

export type Grade = 'win' | 'close' | 'played' | 'unplayed';

export type FilterId = 'all' | 'wins' | 'close-calls' | 'no-wins' | 'played' | 'unplayed';

export type SortId = 'recommended' | 'wins' | 'games' | 'top-three' | 'placement' | 'name';

export interface FilterOption {
  id: FilterId;
  label: string;
  description: string;
  keeps: (entry: ChampionEntry) => boolean;
}

export const FILTERS: readonly FilterOption[] = [
  {
    id: 'all',
    label: 'All',
    description: '3 stars = Arena win · 2 stars = Top 3 without a win · 1 star = played, no Top 3.',
    keeps: () => true,
  },
  {
    id: 'wins',
    label: 'Wins',
    description: 'Champions with at least one Arena win.',
    keeps: (entry) => entry.wins > 0,
  },
  {
    id: 'close-calls',
    label: 'Close calls',
    description: 'Champions that reached the Top 3 but have no win yet.',
    keeps: (entry) => entry.games > 0 && entry.wins === 0 && entry.top3Count > 0,
  },
  {
    id: 'no-wins',
    label: 'No wins yet',
    description: 'Played champions that are still waiting for their first win.',
    keeps: (entry) => entry.games > 0 && entry.wins === 0,
  },
  {
    id: 'played',
    label: 'Played',
    description: 'Every champion with at least one stored Arena match.',
    keeps: (entry) => entry.games > 0,
  },
  {
    id: 'unplayed',
    label: 'Unplayed',
    description: 'Champions with no stored Arena match on this profile.',
    keeps: (entry) => entry.games === 0,
  },
];

type Compare = (a: ChampionEntry, b: ChampionEntry) => number;

// Locale-aware, with neither a locale nor options, as the record has always sorted names.
const byName: Compare = (a, b) => a.championName.localeCompare(b.championName);
const byGamesDesc: Compare = (a, b) => b.games - a.games;

// An entry without games or without an average sorts after every real average. Two such
// entries give Infinity − Infinity, which is not a number and so counts as a tie.
function placementKey(entry: ChampionEntry): number {
  return entry.games > 0 && typeof entry.averagePlacement === 'number'
    ? entry.averagePlacement
    : Number.POSITIVE_INFINITY;
}

function tieOrZero(value: number): number {
  return Number.isNaN(value) ? 0 : value;
}

function chain(...compares: Compare[]): Compare {
  return (a, b) => {
    for (const compare of compares) {
      const result = compare(a, b);
      if (result !== 0) return result;
    }
    return 0;
  };
}

export interface SortOption {
  id: SortId;
  label: string;
  compare: Compare;
}

export const SORTS: readonly SortOption[] = [
  { id: 'recommended', label: 'Default order', compare: byName },
  {
    id: 'wins',
    label: 'Most wins',
    compare: chain((a, b) => b.wins - a.wins, byGamesDesc, byName),
  },
  { id: 'games', label: 'Most played', compare: chain(byGamesDesc, byName) },
  {
    id: 'top-three',
    label: 'Most Top 3s',
    compare: chain((a, b) => b.top3Count - a.top3Count, byGamesDesc, byName),
  },
  {
    id: 'placement',
    label: 'Best average placement',
    compare: chain((a, b) => tieOrZero(placementKey(a) - placementKey(b)), byGamesDesc, byName),
  },
  { id: 'name', label: 'Name A–Z', compare: byName },
];

export const DEFAULT_SORT: SortId = 'recommended';

function starsFor(top1Count: number, top3Count: number, games: number): number {
  if (top1Count > 0) return 3;
  if (top3Count > 0) return 2;
  return games > 0 ? 1 : 0;
}

// The journey when the dashboard has one (even an empty one), else the roster mapped from
// `allChampions`, else nothing.
export function buildEntries(dashboard: Dashboard | null): ChampionEntry[] {
  if (dashboard === null) return [];
  if (Array.isArray(dashboard.championJourney)) return dashboard.championJourney;
  const all = dashboard.analytics?.allChampions;
  if (!Array.isArray(all)) return [];
  return all.map((champion) => ({
    championId: champion.championId,
    championName: champion.championName,
    iconPath: champion.iconPath ?? null,
    games: champion.games,
    wins: champion.top1Count,
    top3Count: champion.top3Count,
    top3Rate: champion.top3Rate,
    averagePlacement: champion.averagePlacement,
    stars: starsFor(champion.top1Count, champion.top3Count, champion.games),
  }));
}

export function gradeOf(entry: ChampionEntry): Grade {
  if (entry.wins > 0) return 'win';
  if (entry.top3Count > 0) return 'close';
  return entry.games > 0 ? 'played' : 'unplayed';
}

export function cardText(entry: ChampionEntry): string {
  switch (gradeOf(entry)) {
    case 'win':
      return `${entry.wins} Arena win${entry.wins === 1 ? '' : 's'}`;
    case 'close':
      return 'Top 3 reached, no win yet';
    case 'played':
      return 'Played, no Top 3 yet';
    case 'unplayed':
      return 'Not played yet';
  }
}

export interface RecordSummary {
  wins: number;
  topThree: number;
  played: number;
}

export function summarize(entries: readonly ChampionEntry[]): RecordSummary {
  return {
    wins: entries.filter((entry) => entry.wins > 0).length,
    topThree: entries.filter((entry) => entry.top3Count > 0).length,
    played: entries.filter((entry) => entry.games > 0).length,
  };
}

export function filterOption(id: FilterId): FilterOption {
  return FILTERS.find((filter) => filter.id === id) ?? (FILTERS[0] as FilterOption);
}

export function sortOption(id: SortId): SortOption {
  return SORTS.find((sort) => sort.id === id) ?? (SORTS[0] as SortOption);
}

export function visibleEntries(
  entries: readonly ChampionEntry[],
  filter: FilterId,
  sort: SortId,
  search: string,
): ChampionEntry[] {
  const needle = search.trim().toLowerCase();
  const { keeps } = filterOption(filter);
  return entries
    .filter((entry) => keeps(entry) && entry.championName.toLowerCase().includes(needle))
    .sort(sortOption(sort).compare);
}
