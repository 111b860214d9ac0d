// The three chained requests of Dudod Izuzirezo (index, then overview, then detail) and the
// state they fill. Two generation counters make every answer conditional: the sample
// generation covers the index and overview requests, the detail generation the detail request.
// Any change that makes an answer pointless moves the matching counter on, so a slow answer for
// an older choice is dropped instead of overwriting a newer one.
import type { DesktopResponse } from '../../transport';
import { desktopRequest, messageOr, responseProblemMessage } from '../../transport';
import type {
  CompanionDetail,
  CompanionIndex,
  CompanionOverview,
  CompanionSelection,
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

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Beyond the wrapper, a payload must carry the lists the view walks through; a payload without
// them would break the page, so it counts as an unexpected answer like a wrong wrapper does.
function readPayload<T>(body: unknown, view: CompanionViewName, lists: string[]): T | undefined {
  const payload = unwrapAnswer(body, view);
  if (!isObject(payload)) return undefined;
  return lists.every((name) => Array.isArray(payload[name])) ? (payload as T) : undefined;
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
    const index = readPayload<CompanionIndex>(response.body, 'index', ['cohorts']);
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
    const overview = readPayload<CompanionOverview>(response.body, 'overview', ['champions']);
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
      detail = isSuccess(response)
        ? readPayload<CompanionDetail>(response.body, 'detail', ['augments', 'items'])
        : undefined;
    } catch {
      detail = undefined;
    }
    if (stale()) return;
    this.update(detail === undefined ? { detailState: 'error' } : { detail, detailState: 'ready' });
  }
}
