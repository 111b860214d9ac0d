// The records of the community sample and the rules that pick and change a cohort. Everything
// here is pure, so the view and its controller share one reading of the service's answers.

export interface CompanionCohort {
  patch: string;
  teams: number;
  platform: string;
}

export interface CompanionIndex {
  asOf: string;
  cohorts: CompanionCohort[];
}

export interface CompanionChampion {
  id: number;
  name: string;
  iconPath: string | null;
  games: number;
  pickRate: number;
  averagePlacement: number | null;
}

export interface CompanionOverview {
  asOf: string;
  matches: number;
  contributors: number;
  champions: CompanionChampion[];
}

export interface CompanionUsage {
  id: number;
  name: string;
  category: string;
  iconPath: string | null;
  usageRate: number;
  games: number;
}

export interface CompanionDetail {
  gamesWithAugments: number;
  gamesWithItems: number;
  augments: CompanionUsage[];
  items: CompanionUsage[];
}

// `platform` is a platform value exactly as the cohorts spell it, or "all" for every region.
export interface CompanionSelection {
  patch: string;
  teams: number;
  platform: string;
}

export const ALL_PLATFORMS = 'all';

export type CompanionViewName = 'index' | 'overview' | 'detail';

const COMPANION_PATH = '/api/desktop/v2/companion';

// The service path of one request. The pairs keep their order, and `view` always comes first,
// because the relay counts the pairs of each view and the service reads them in this order.
export function companionPath(view: CompanionViewName, pairs: [string, string][] = []): string {
  return `${COMPANION_PATH}?${new URLSearchParams([['view', view], ...pairs]).toString()}`;
}

export function overviewPath(asOf: string, selection: CompanionSelection): string {
  return companionPath('overview', [
    ['asOf', asOf],
    ['patch', selection.patch],
    ['teams', String(selection.teams)],
    ['platform', selection.platform],
  ]);
}

export function detailPath(
  asOf: string,
  selection: CompanionSelection,
  championId: number,
): string {
  return companionPath('detail', [
    ['patch', selection.patch],
    ['teams', String(selection.teams)],
    ['platform', selection.platform],
    ['champion', String(championId)],
    ['asOf', asOf],
  ]);
}

// The payload of an answer, or undefined when the body is not wrapped for the requested view:
// an object whose `view` names that view and which carries a member of the same name.
export function unwrapAnswer(body: unknown, view: CompanionViewName): unknown {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return undefined;
  const record = body as Record<string, unknown>;
  if (record['view'] !== view || !(view in record)) return undefined;
  return record[view];
}

// Patch texts such as 15.9 and 15.10 compare by their numbers, not letter by letter.
const patchCollator = new Intl.Collator(undefined, { numeric: true });

export function comparePatchesNewestFirst(a: string, b: string): number {
  return patchCollator.compare(b, a);
}

export function patchOptions(index: CompanionIndex): string[] {
  return [...new Set(index.cohorts.map((cohort) => cohort.patch))].sort(comparePatchesNewestFirst);
}

// The newest patch, its largest lobby and every region; none when the index has no cohorts.
export function pickDefaultSelection(index: CompanionIndex): CompanionSelection | null {
  const patch = patchOptions(index)[0];
  if (patch === undefined) return null;
  const teams = Math.max(
    ...index.cohorts.filter((cohort) => cohort.patch === patch).map((cohort) => cohort.teams),
  );
  return { patch, teams, platform: ALL_PLATFORMS };
}

// Lobby sizes of one patch, smallest first.
export function lobbyOptions(index: CompanionIndex, patch: string): number[] {
  const sizes = index.cohorts.filter((cohort) => cohort.patch === patch).map((c) => c.teams);
  return [...new Set(sizes)].sort((a, b) => a - b);
}

// Platforms sampled for one patch and lobby size, in plain text order, after "all".
export function regionOptions(index: CompanionIndex, patch: string, teams: number): string[] {
  const platforms = index.cohorts
    .filter((cohort) => cohort.patch === patch && cohort.teams === teams)
    .map((cohort) => cohort.platform);
  return [ALL_PLATFORMS, ...[...new Set(platforms)].sort()];
}

// A new patch starts again from that patch's largest lobby in every region.
export function selectPatch(index: CompanionIndex, patch: string): CompanionSelection | null {
  return pickDefaultSelection({
    asOf: index.asOf,
    cohorts: index.cohorts.filter((cohort) => cohort.patch === patch),
  });
}

// A new lobby size keeps the patch and goes back to every region, since the regions sampled
// differ between lobby sizes.
export function selectTeams(selection: CompanionSelection, teams: number): CompanionSelection {
  return { patch: selection.patch, teams, platform: ALL_PLATFORMS };
}

export function selectRegion(selection: CompanionSelection, platform: string): CompanionSelection {
  return { patch: selection.patch, teams: selection.teams, platform };
}

// The champion to open first: the preferred one (names compared without case), else the first.
export function chooseChampion(
  overview: CompanionOverview,
  preferred: string | null,
): number | null {
  const wanted = preferred?.toLowerCase();
  const match =
    wanted === undefined
      ? undefined
      : overview.champions.find((champion) => champion.name.toLowerCase() === wanted);
  return (match ?? overview.champions[0])?.id ?? null;
}

export function filterChampions(
  champions: readonly CompanionChampion[],
  search: string,
): CompanionChampion[] {
  const needle = search.trim().toLowerCase();
  return champions.filter((champion) => champion.name.toLowerCase().includes(needle));
}

export function regionLabel(platform: string): string {
  return platform === ALL_PLATFORMS ? 'All sampled regions' : platform.toUpperCase();
}

export const USAGE_ROWS = 12;
