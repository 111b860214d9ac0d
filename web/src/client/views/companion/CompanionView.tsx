// Dudod Izuzirezo: a read-only browser of the service's community sample for one snapshot,
// patch, lobby size and region, with the most used augments and items of a chosen champion.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Bot, Database, Lock, RefreshCw, Search } from 'lucide-preact';
import { Avatar } from '../../ui/Avatar';
import { formatCount, formatDecimal, formatPercent, formatShortDate } from '../../ui/format';
import { EmptyPanel, ErrorPanel, LoadingPanel } from '../../ui/panels';
import type { ViewFailure } from '../../ui/ViewBoundary';
import type { CompanionState } from './controller';
import { CompanionController } from './controller';
import type { CompanionChampion, CompanionUsage } from './sample';
import {
  USAGE_ROWS,
  filterChampions,
  lobbyOptions,
  patchOptions,
  regionLabel,
  regionOptions,
} from './sample';
import './companion.css';

export const COMPANION_FAILURE: ViewFailure & { heading: string } = {
  heading: 'Dudod Izuzirezo could not load this sample',
  message: 'The community sample could not be loaded.',
};

export function CompanionView({ preferredChampion }: { preferredChampion: string | null }) {
  const [controller] = useState(() => new CompanionController(preferredChampion));
  const [state, setState] = useState<CompanionState>(controller.current);

  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    controller.start();
    return () => {
      unsubscribe();
      controller.dispose();
    };
  }, [controller]);

  useEffect(
    () => controller.setPreferredChampion(preferredChampion),
    [controller, preferredChampion],
  );

  const { index, selection, overview, viewState } = state;
  if (viewState === 'loading' && index === null) {
    return <LoadingPanel text="Loading the Dudod Izuzirezo sample…" />;
  }
  if (viewState === 'error') {
    return (
      <StateCard
        heading={COMPANION_FAILURE.heading}
        action="Try again"
        onAction={() => controller.reload()}
      >
        <p>{state.problem ?? COMPANION_FAILURE.message}</p>
        <p class="companion-callout">
          <Lock size={16} aria-hidden="true" />
          <span>
            No local champion catalogue is substituted here. The desktop only displays the verified
            community sample returned by the service.
          </span>
        </p>
      </StateCard>
    );
  }
  if (viewState === 'ready' && index !== null && index.cohorts.length === 0) {
    return (
      <StateCard
        heading="No verified Dudod Izuzirezo sample yet"
        action="Check again"
        onAction={() => controller.reload()}
      >
        <p>
          There are no stored community cohorts for this snapshot. Check back after more verified
          Arena games are available.
        </p>
      </StateCard>
    );
  }
  if (index === null || selection === null || overview === null) {
    return <LoadingPanel text="Preparing the Companion sample…" />;
  }

  const patches = patchOptions(index);
  const lobbies = lobbyOptions(index, selection.patch);
  const regions = regionOptions(index, selection.patch, selection.teams);
  const selected = overview.champions.find((champion) => champion.id === state.selectedChampion);

  return (
    <section class="companion-view" aria-label="Dudod Izuzirezo">
      <header class="card companion-summary">
        <div>
          <p class="eyebrow">Read-only community beta</p>
          <h2>Dudod Izuzirezo</h2>
          <p>
            Explore stored community observations. Popularity and usage describe the sample, not a
            live tier list.
          </p>
        </div>
        <dl class="companion-figures">
          <div>
            <dt>Matches</dt>
            <dd>{formatCount(overview.matches)}</dd>
          </div>
          <div>
            <dt>Contributors</dt>
            <dd>{formatCount(overview.contributors)}</dd>
          </div>
          <div>
            <dt>Snapshot</dt>
            <dd>{formatShortDate(overview.asOf)}</dd>
          </div>
        </dl>
      </header>

      <div class="card companion-filters">
        <label>
          <span>Patch</span>
          <select
            value={selection.patch}
            onChange={(event) => controller.choosePatch(event.currentTarget.value)}
          >
            {patches.map((patch) => (
              <option key={patch} value={patch}>
                {patch}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Lobby format</span>
          <select
            value={String(selection.teams)}
            onChange={(event) => controller.chooseTeams(Number(event.currentTarget.value))}
          >
            {lobbies.map((teams) => (
              <option key={teams} value={String(teams)}>
                {teams} teams
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Region</span>
          <select
            value={selection.platform}
            onChange={(event) => controller.chooseRegion(event.currentTarget.value)}
          >
            {regions.map((platform) => (
              <option key={platform} value={platform}>
                {regionLabel(platform)}
              </option>
            ))}
          </select>
        </label>
        <p class="companion-note">
          <Database size={15} aria-hidden="true" /> One patch · one lobby size
        </p>
      </div>

      <div class="companion-columns">
        <ChampionList
          champions={overview.champions}
          selectedId={state.selectedChampion}
          onChoose={(id) => controller.chooseChampion(id)}
        />
        <div class="card companion-detail">
          {selected === undefined ? (
            <EmptyPanel icon={Bot} heading="No champion observations">
              <p>This selected community sample has no champions yet.</p>
            </EmptyPanel>
          ) : (
            <ChampionDetail
              champion={selected}
              state={state}
              onRetry={() => controller.retryDetail()}
            />
          )}
        </div>
      </div>
    </section>
  );
}

interface StateCardProps {
  heading: string;
  action: string;
  onAction: () => void;
  children: ComponentChildren;
}

function StateCard({ heading, action, onAction, children }: StateCardProps) {
  return (
    <section class="card companion-state">
      <Bot class="companion-state-icon" size={34} aria-hidden="true" />
      <p class="eyebrow">Read-only community beta</p>
      <h2>{heading}</h2>
      {children}
      <button type="button" class="button button-primary" onClick={onAction}>
        <RefreshCw size={15} aria-hidden="true" /> {action}
      </button>
    </section>
  );
}

interface ChampionListProps {
  champions: CompanionChampion[];
  selectedId: number | null;
  onChoose: (id: number) => void;
}

function ChampionList({ champions, selectedId, onChoose }: ChampionListProps) {
  const [search, setSearch] = useState('');
  const visible = useMemo(() => filterChampions(champions, search), [champions, search]);
  return (
    <div class="card companion-list">
      <div class="companion-list-head">
        <h3>Champions</h3>
        <span>{formatCount(champions.length)} sampled</span>
      </div>
      <label class="companion-search">
        <Search size={15} aria-hidden="true" />
        <input
          type="search"
          placeholder="Search champions"
          aria-label="Search champions"
          value={search}
          onInput={(event) => setSearch(event.currentTarget.value)}
        />
      </label>
      <div class="companion-list-rows">
        {visible.length === 0 ? (
          <p class="companion-muted">No champions match that search.</p>
        ) : (
          visible.map((champion) => (
            <button
              key={champion.id}
              type="button"
              class={`companion-row${champion.id === selectedId ? ' is-selected' : ''}`}
              aria-pressed={champion.id === selectedId}
              onClick={() => onChoose(champion.id)}
            >
              <Avatar src={champion.iconPath} label={champion.name} size="small" />
              <span class="companion-row-name">
                <strong>{champion.name}</strong>
                <small>{formatCount(champion.games)} games</small>
              </span>
              <span class="companion-row-placement">
                {formatDecimal(champion.averagePlacement, 2)}
              </span>
            </button>
          ))
        )}
      </div>
    </div>
  );
}

interface ChampionDetailProps {
  champion: CompanionChampion;
  state: CompanionState;
  onRetry: () => void;
}

function ChampionDetail({ champion, state, onRetry }: ChampionDetailProps) {
  const { detail, detailState } = state;
  return (
    <>
      <div class="companion-detail-head">
        <Avatar src={champion.iconPath} label={champion.name} size="large" />
        <div>
          <p class="eyebrow">Community sample</p>
          <h3>{champion.name}</h3>
          <p class="companion-muted">
            {formatCount(champion.games)} champion games · {formatPercent(champion.pickRate)} pick
            rate · {formatDecimal(champion.averagePlacement, 2)} average placement
          </p>
        </div>
      </div>
      {detailState === 'loading' ? (
        <LoadingPanel text="Loading recorded picks…" />
      ) : detailState === 'error' ? (
        <ErrorPanel
          heading="Picks unavailable"
          message="The sample changed or this champion’s pick data could not be read."
          onRetry={onRetry}
        />
      ) : detailState === 'ready' && detail !== null ? (
        <div class="companion-usage">
          <UsageTable
            title={`Augments (${formatCount(detail.gamesWithAugments)} coverage)`}
            rows={detail.augments}
          />
          <UsageTable
            title={`Final items (${formatCount(detail.gamesWithItems)} coverage)`}
            rows={detail.items}
          />
        </div>
      ) : (
        <p class="companion-muted">Choose a champion to inspect recorded picks.</p>
      )}
    </>
  );
}

function UsageTable({ title, rows }: { title: string; rows: CompanionUsage[] }) {
  return (
    <section class="companion-usage-table" aria-label={title}>
      <h4>{title}</h4>
      {rows.length === 0 ? (
        <p class="companion-muted">No recorded usage in this sample.</p>
      ) : (
        <ul>
          {rows.slice(0, USAGE_ROWS).map((row) => (
            <li key={row.id}>
              <Avatar src={row.iconPath} label={row.name} size="small" />
              <span class="companion-usage-name">
                <strong>{row.name}</strong>
                <small>{row.category}</small>
              </span>
              <span class="companion-usage-rate">
                <strong>{formatPercent(row.usageRate)}</strong>
                <small>{formatCount(row.games)} games</small>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
