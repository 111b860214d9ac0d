// The three chained requests of Dudod Izuzirezo (index, then overview, then detail) and the
// state they fill. Two generation counters make every answer conditional: the sample
// generation covers the index and overview requests, the detail generation the detail request.
// Any change that makes an answer pointless moves the matching counter on, so a slow answer for
// an older choice is dropped instead of overwriting a newer one.
import type { DesktopResponse } from '../../transport';
import { desktopRequest, messageOr, responseProblemMessage } from '../../transport';
import { isRecord } from '../../../shared/isRecord';
import type {
  CompanionDetail,
  CompanionIndex,
  CompanionOverview,
  CompanionSelection,
  CompanionUsage,
  CompanionViewName,
} from './sample';
import {
  chooseChampion,
  companionPath,
  detailPath,
  overviewPath,
  pickDefaultSelection,
  selectPatch,
  selectRegion,
  selectTeams,
  unwrapAnswer,
} from './sample';

export type ViewState = 'loading' | 'error' | 'ready';
export type DetailState = 'idle' | 'loading' | 'error' | 'ready';

export interface CompanionState {
  index: CompanionIndex | null;
  overview: CompanionOverview | null;
  detail: CompanionDetail | null;
  selection: CompanionSelection | null;
  selectedChampion: number | null;
  viewState: ViewState;
  detailState: DetailState;
  problem: string | null;
}

export type CompanionFetch = (path: string) => Promise<DesktopResponse>;

const INDEX_UNAVAILABLE = 'The read-only Dudod Izuzirezo data is unavailable.';
const INDEX_UNEXPECTED = 'Dudod Izuzirezo returned an unexpected snapshot response.';
const INDEX_UNREACHABLE = 'Could not reach Dudod Izuzirezo.';
const OVERVIEW_UNAVAILABLE = 'That community sample is unavailable.';
const OVERVIEW_UNEXPECTED = 'Dudod Izuzirezo returned an unexpected sample response.';
const OVERVIEW_UNREACHABLE = 'Could not load this community sample.';

export const initialCompanionState: CompanionState = {
  index: null,
  overview: null,
  detail: null,
  selection: null,
  selectedChampion: null,
  viewState: 'loading',
  detailState: 'idle',
  problem: null,
};

// Beyond the wrapper, a payload must carry the lists the view walks through; a payload without
// them would break the page, so it counts as an unexpected answer like a wrong wrapper does.
// Inside the lists, an entry without the members the view shows is left out: a cohort without
// its patch could never be chosen, and a champion without a name could not be searched.
function readPayload<T>(body: unknown, view: CompanionViewName, lists: string[]): T | undefined {
  const payload = unwrapAnswer(body, view);
  if (!isRecord(payload)) return undefined;
  return lists.every((name) => Array.isArray(payload[name])) ? (payload as T) : undefined;
}

const isText = (value: unknown): value is string => typeof value === 'string';
const isFigure = (value: unknown): value is number =>
  typeof value === 'number' && Number.isFinite(value);
const figureOr = (value: unknown, fallback: number): number => (isFigure(value) ? value : fallback);
const figureOrNull = (value: unknown): number | null => (isFigure(value) ? value : null);
const textOrNull = (value: unknown): string | null => (isText(value) ? value : null);

function readIndex(body: unknown): CompanionIndex | undefined {
  const index = readPayload<Record<string, unknown>>(body, 'index', ['cohorts']);
  if (index === undefined || !isText(index['asOf'])) return undefined;
  const cohorts = (index['cohorts'] as unknown[]).flatMap((cohort) =>
    isRecord(cohort) &&
    isText(cohort['patch']) &&
    isFigure(cohort['teams']) &&
    isText(cohort['platform'])
      ? [{ patch: cohort['patch'], teams: cohort['teams'], platform: cohort['platform'] }]
      : [],
  );
  return { asOf: index['asOf'], cohorts };
}

function readOverview(body: unknown): CompanionOverview | undefined {
  const overview = readPayload<Record<string, unknown>>(body, 'overview', ['champions']);
  if (overview === undefined || !isText(overview['asOf'])) return undefined;
  const champions = (overview['champions'] as unknown[]).flatMap((champion) =>
    isRecord(champion) && isFigure(champion['id']) && isText(champion['name'])
      ? [
          {
            id: champion['id'],
            name: champion['name'],
            iconPath: textOrNull(champion['iconPath']),
            games: figureOr(champion['games'], 0),
            pickRate: figureOr(champion['pickRate'], 0),
            averagePlacement: figureOrNull(champion['averagePlacement']),
          },
        ]
      : [],
  );
  return {
    asOf: overview['asOf'],
    matches: figureOr(overview['matches'], 0),
    contributors: figureOr(overview['contributors'], 0),
    champions,
  };
}

function readUsage(rows: unknown[]): CompanionUsage[] {
  return rows.flatMap((row) =>
    isRecord(row) && isFigure(row['id']) && isText(row['name'])
      ? [
          {
            id: row['id'],
            name: row['name'],
            category: isText(row['category']) ? row['category'] : '',
            iconPath: textOrNull(row['iconPath']),
            usageRate: figureOr(row['usageRate'], 0),
            games: figureOr(row['games'], 0),
          },
        ]
      : [],
  );
}

function readDetail(body: unknown): CompanionDetail | undefined {
  const detail = readPayload<Record<string, unknown>>(body, 'detail', ['augments', 'items']);
  if (detail === undefined) return undefined;
  return {
    gamesWithAugments: figureOr(detail['gamesWithAugments'], 0),
    gamesWithItems: figureOr(detail['gamesWithItems'], 0),
    augments: readUsage(detail['augments'] as unknown[]),
    items: readUsage(detail['items'] as unknown[]),
  };
}

const isSuccess = (response: DesktopResponse) => response.status >= 200 && response.status < 300;

export class CompanionController {
  private state: CompanionState = initialCompanionState;
  private readonly listeners = new Set<(state: CompanionState) => void>();
  private sampleGeneration = 0;
  private detailGeneration = 0;
  private disposed = false;
  private preferred: string | null;

  constructor(
    preferredChampion: string | null,
    private readonly fetch: CompanionFetch = (path) => desktopRequest({ method: 'GET', path }),
  ) {
    this.preferred = preferredChampion;
  }

  get current(): CompanionState {
    return this.state;
  }

  subscribe(listener: (state: CompanionState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Loads the index and, through it, the first sample.
  start(): void {
    void this.loadIndex();
  }

  // Leaving the view: every answer still on its way is dropped.
  dispose(): void {
    this.disposed = true;
    this.sampleGeneration += 1;
    this.detailGeneration += 1;
    this.listeners.clear();
  }

  setPreferredChampion(name: string | null): void {
    if (name === this.preferred) return;
    this.preferred = name;
    if (this.state.index !== null && this.state.selection !== null) void this.loadOverview();
  }

  choosePatch(patch: string): void {
    const index = this.state.index;
    if (index === null) return;
    this.changeSelection(selectPatch(index, patch));
  }

  chooseTeams(teams: number): void {
    const selection = this.state.selection;
    if (selection !== null) this.changeSelection(selectTeams(selection, teams));
  }

  chooseRegion(platform: string): void {
    const selection = this.state.selection;
    if (selection !== null) this.changeSelection(selectRegion(selection, platform));
  }

  chooseChampion(id: number): void {
    this.detailGeneration += 1;
    this.update({ selectedChampion: id, detail: null, detailState: 'loading' });
    void this.loadDetail();
  }

  retryDetail(): void {
    const id = this.state.selectedChampion;
    if (id !== null) this.chooseChampion(id);
  }

  // "Try again" and "Check again": everything is forgotten and the index is read afresh.
  reload(): void {
    this.sampleGeneration += 1;
    this.detailGeneration += 1;
    this.update({ ...initialCompanionState });
    void this.loadIndex();
  }

  private changeSelection(selection: CompanionSelection | null): void {
    this.sampleGeneration += 1;
    this.detailGeneration += 1;
    this.update({
      selection,
      overview: null,
      detail: null,
      selectedChampion: null,
      viewState: 'loading',
      detailState: 'idle',
      problem: null,
    });
    if (selection !== null) void this.loadOverview();
  }

  private update(change: Partial<CompanionState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener(this.state);
  }

  private fail(problem: string): void {
    this.update({ viewState: 'error', problem });
  }

  private async loadIndex(): Promise<void> {
    const generation = ++this.sampleGeneration;
    const stale = () => this.disposed || generation !== this.sampleGeneration;
    let response: DesktopResponse;
    try {
      response = await this.fetch(companionPath('index'));
    } catch (error) {
      if (!stale()) this.fail(messageOr(error, INDEX_UNREACHABLE));
      return;
    }
    if (stale()) return;
    if (!isSuccess(response)) {
      this.fail(responseProblemMessage(response, INDEX_UNAVAILABLE));
      return;
    }
    const index = readIndex(response.body);
    if (index === undefined) {
      this.fail(INDEX_UNEXPECTED);
      return;
    }
    this.detailGeneration += 1;
    const selection = pickDefaultSelection(index);
    this.update({
      index,
      overview: null,
      detail: null,
      selectedChampion: null,
      detailState: 'idle',
      selection,
      viewState: selection === null ? 'ready' : 'loading',
    });
    if (selection !== null) void this.loadOverview();
  }

  private async loadOverview(): Promise<void> {
    const { index, selection } = this.state;
    if (index === null || selection === null) return;
    const generation = ++this.sampleGeneration;
    const stale = () => this.disposed || generation !== this.sampleGeneration;
    let response: DesktopResponse;
    try {
      response = await this.fetch(overviewPath(index.asOf, selection));
    } catch (error) {
      if (!stale()) this.fail(messageOr(error, OVERVIEW_UNREACHABLE));
      return;
    }
    if (stale()) return;
    if (!isSuccess(response)) {
      this.fail(responseProblemMessage(response, OVERVIEW_UNAVAILABLE));
      return;
    }
    const overview = readOverview(response.body);
    if (overview === undefined) {
      this.fail(OVERVIEW_UNEXPECTED);
      return;
    }
    const champion = chooseChampion(overview, this.preferred);
    this.detailGeneration += 1;
    this.update({
      overview,
      detail: null,
      selectedChampion: champion,
      detailState: champion === null ? 'idle' : 'loading',
      viewState: 'ready',
    });
    if (champion !== null) void this.loadDetail();
  }

  private async loadDetail(): Promise<void> {
    const { overview, selection, selectedChampion } = this.state;
    if (overview === null || selection === null || selectedChampion === null) return;
    if (!overview.champions.some((champion) => champion.id === selectedChampion)) return;
    const generation = ++this.detailGeneration;
    const stale = () => this.disposed || generation !== this.detailGeneration;
    let detail: CompanionDetail | undefined;
    try {
      const response = await this.fetch(detailPath(overview.asOf, selection, selectedChampion));
      detail = isSuccess(response) ? readDetail(response.body) : undefined;
    } catch {
      detail = undefined;
    }
    if (stale()) return;
    this.update(detail === undefined ? { detailState: 'error' } : { detail, detailState: 'ready' });
  }
}
