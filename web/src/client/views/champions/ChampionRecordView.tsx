// Champion record: one card per champion of the current roster with its three-star grade,
// filters, sort orders and a search. Choosing a card opens that champion in Dudod Izuzirezo.
import { useMemo, useState } from 'preact/hooks';
import { ArrowUpDown, Crown, Search, Star } from 'lucide-preact';
import { useProfile } from '../../profile/ProfileContext';
import { Avatar } from '../../ui/Avatar';
import { formatCount } from '../../ui/format';
import { EmptyPanel, ErrorPanel, LoadingPanel } from '../../ui/panels';
import type { ViewFailure } from '../../ui/ViewBoundary';
import { useWorkspace } from '../../workspace/context';
import type { ChampionEntry, FilterId, SortId } from './records';
import {
  DEFAULT_SORT,
  FILTERS,
  SORTS,
  buildEntries,
  cardText,
  filterOption,
  gradeOf,
  summarize,
  visibleEntries,
} from './records';
import './champions.css';

export const CHAMPIONS_FAILURE: ViewFailure & { heading: string } = {
  heading: 'Champion record is unavailable',
  message: 'Could not load this profile.',
};

export function ChampionRecordView() {
  const { dashboard, dashboardState, dashboardProblem, retryDashboard } = useProfile();
  const { navigate, setPreferredChampion } = useWorkspace();
  const [filter, setFilter] = useState<FilterId>('all');
  const [sort, setSort] = useState<SortId>(DEFAULT_SORT);
  const [search, setSearch] = useState('');

  const entries = useMemo(() => buildEntries(dashboard), [dashboard]);
  const summary = useMemo(() => summarize(entries), [entries]);
  const visible = useMemo(
    () => visibleEntries(entries, filter, sort, search),
    [entries, filter, sort, search],
  );

  if (dashboard === null) {
    if (dashboardState === 'loading') return <LoadingPanel text="Loading champion records…" />;
    if (dashboardState === 'error') {
      return (
        <ErrorPanel
          heading={CHAMPIONS_FAILURE.heading}
          message={dashboardProblem ?? CHAMPIONS_FAILURE.message}
          onRetry={retryDashboard}
        />
      );
    }
    return <LoadingPanel />;
  }

  const open = (entry: ChampionEntry) => {
    setPreferredChampion(entry.championName);
    navigate('companion');
  };

  return (
    <section class="champion-record" aria-label="Champion record">
      <header class="card champion-record-head">
        <span class="champion-record-mark" aria-hidden="true">
          <Crown size={26} />
        </span>
        <div class="champion-record-title">
          <p class="eyebrow">Personal Arena progress</p>
          <h2>Champion record</h2>
          <p>Your results across every champion in the current roster.</p>
        </div>
        <dl class="champion-record-summary" aria-label="Champion record summary">
          <div class="is-gold">
            <dt>Wins</dt>
            <dd>{formatCount(summary.wins)}</dd>
          </div>
          <div class="is-cyan">
            <dt>Top 3</dt>
            <dd>{formatCount(summary.topThree)}</dd>
          </div>
          <div>
            <dt>Played</dt>
            <dd>{formatCount(summary.played)}</dd>
          </div>
        </dl>
      </header>

      <div class="card champion-record-tools">
        <div class="champion-record-filters" role="group" aria-label="Filter champion record">
          {FILTERS.map((option) => (
            <button
              key={option.id}
              type="button"
              class={`champion-filter${option.id === filter ? ' is-active' : ''}`}
              aria-pressed={option.id === filter}
              onClick={() => setFilter(option.id)}
            >
              {option.label}
            </button>
          ))}
        </div>
        <div class="champion-record-controls">
          <label class="champion-record-sort">
            <span>
              <ArrowUpDown size={14} aria-hidden="true" /> Sort
            </span>
            <select value={sort} onChange={(event) => setSort(event.currentTarget.value as SortId)}>
              {SORTS.map((option) => (
                <option key={option.id} value={option.id}>
                  {option.label}
                </option>
              ))}
            </select>
          </label>
          <label class="champion-record-search">
            <Search size={15} aria-hidden="true" />
            <input
              type="search"
              placeholder="Search a champion"
              aria-label="Search champions"
              value={search}
              onInput={(event) => setSearch(event.currentTarget.value)}
            />
          </label>
        </div>
        <p class="champion-record-description">
          <span>{filterOption(filter).description}</span>
          <span class="champion-record-count">{visible.length} shown</span>
        </p>
      </div>

      {visible.length === 0 ? (
        entries.length > 0 ? (
          <EmptyPanel icon={Crown} heading="No champions match">
            <p>Try another filter or clear the champion search.</p>
          </EmptyPanel>
        ) : (
          <EmptyPanel icon={Crown} heading="No champion record yet">
            <p>Champion cards appear after the verified roster is available.</p>
          </EmptyPanel>
        )
      ) : (
        <div class="champion-grid" role="list" aria-label="Champion record">
          {visible.map((entry) => (
            <div role="listitem" key={entry.championId}>
              <ChampionCard entry={entry} onOpen={() => open(entry)} />
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

function ChampionCard({ entry, onOpen }: { entry: ChampionEntry; onOpen: () => void }) {
  const grade = gradeOf(entry);
  const text = cardText(entry);
  const games = `${formatCount(entry.games)} ${entry.games === 1 ? 'match' : 'matches'}`;
  // The accessible name starts with what the card shows (name and games), then says what the
  // card's colour and stars mean and what pressing it does.
  return (
    <button
      type="button"
      class={`champion-card tone-${grade}`}
      aria-label={`${entry.championName}: ${games}, ${text}. Open in Dudod Izuzirezo.`}
      title={`${text} · Open in Dudod Izuzirezo`}
      onClick={onOpen}
    >
      <span class="champion-card-portrait">
        <Avatar src={entry.iconPath} label={entry.championName} size="large" />
        {grade === 'win' && (
          <span class="champion-card-crown" aria-hidden="true">
            <Crown size={12} />
          </span>
        )}
      </span>
      {/* The space keeps the name and the count apart as words in the card's text. */}
      <span class="champion-card-name">{entry.championName}</span>{' '}
      <span class="champion-card-stars" aria-hidden="true">
        {[0, 1, 2].map((position) => (
          <Star key={position} size={13} class={position < entry.stars ? 'is-filled' : ''} />
        ))}
      </span>
      <span class="champion-card-games">{games}</span>
    </button>
  );
}
