// Match history: the filter form, the pager and one row per stored match; a row opens the
// match details dialog. Every action goes through the profile controller.
import { ChevronRight, SearchX } from 'lucide-preact';
import { useProfile } from '../../profile/ProfileContext';
import { championIconLookup, iconFor } from '../../profile/icons';
import type { Dashboard, MatchRow } from '../../profile/types';
import { Avatar } from '../../ui/Avatar';
import { formatCount, formatDuration, formatShortDate } from '../../ui/format';
import { EmptyPanel, ErrorPanel, LoadingPanel } from '../../ui/panels';
import type { ViewFailure } from '../../ui/ViewBoundary';
import { FilterForm } from './FilterForm';
import { PlacementChip } from './PlacementChip';
import './history.css';

function MatchRowButton(props: {
  row: MatchRow;
  lookup: Map<number, string>;
  onOpen: (row: MatchRow) => void;
}) {
  const { row, lookup, onOpen } = props;
  const mates = row.teammates.length;
  return (
    <button type="button" class="match-row" onClick={() => onOpen(row)}>
      <PlacementChip placement={row.placement} />
      <Avatar
        src={iconFor(row.iconPath, row.championId, lookup)}
        label={row.championName}
        size="medium"
      />
      <span class="match-row-main">
        <strong>{row.championName}</strong>
        <span>
          {formatShortDate(row.gameCreatedAt)} · {formatDuration(row.gameDuration)}
        </span>
      </span>
      <span class="match-row-kda">
        <strong>
          {row.kills} / {row.deaths} / {row.assists}
        </strong>
        <span>K / D / A</span>
      </span>
      <span class="match-row-team">
        <strong>{row.teamCount} teams</strong>
        <span>{mates > 0 ? `${mates} teammate${mates === 1 ? '' : 's'}` : 'Solo record'}</span>
      </span>
      <ChevronRight class="match-row-chevron" size={18} aria-hidden="true" />
    </button>
  );
}

function Pager({ dashboard, loading }: { dashboard: Dashboard; loading: boolean }) {
  const { loadPage } = useProfile();
  const { offset, limit, total, hasMore, nextOffset } = dashboard.pagination;
  const rows = dashboard.matches.length;
  return (
    <nav class="history-pager" aria-label="Match history pages">
      <button
        type="button"
        class="button button-secondary button-small"
        disabled={loading || offset === 0}
        onClick={() => loadPage(Math.max(0, offset - limit))}
      >
        Previous
      </button>
      <span class="history-range">
        {total === 0 ? '0 matches' : `${offset + 1}–${offset + rows} of ${formatCount(total)}`}
      </span>
      <button
        type="button"
        class="button button-secondary button-small"
        disabled={loading || !hasMore}
        onClick={() => {
          if (nextOffset !== null) loadPage(nextOffset);
        }}
      >
        Next
      </button>
    </nav>
  );
}

export const HISTORY_FAILURE: ViewFailure & { heading: string } = {
  heading: 'Match history is unavailable',
  message: 'Could not load this profile.',
};

export function MatchHistoryView() {
  const { dashboard, dashboardState, dashboardProblem, retryDashboard, openMatch, setFilters } =
    useProfile();
  if (dashboard === null) {
    if (dashboardState === 'loading') return <LoadingPanel text="Loading match history…" />;
    if (dashboardState === 'error') {
      return (
        <ErrorPanel
          heading={HISTORY_FAILURE.heading}
          message={dashboardProblem ?? HISTORY_FAILURE.message}
          onRetry={retryDashboard}
        />
      );
    }
    return <LoadingPanel />;
  }
  const loading = dashboardState === 'loading';
  const lookup = championIconLookup(dashboard);
  const applied = dashboard.filters.applied;
  return (
    <div class="history">
      <section class="card history-top">
        <div class="history-head">
          <div>
            <p class="eyebrow">Stored Arena games</p>
            <h2>Match history</h2>
          </div>
          <span class="history-count">{formatCount(dashboard.matches.length)} shown</span>
        </div>
        <FilterForm
          key={JSON.stringify([applied.champion, applied.placementMax, applied.days])}
          applied={applied}
          champions={dashboard.filters.availableChampions}
          onApply={setFilters}
        />
        <div class="history-foot">
          <p class="history-note">
            Open a match for its stored teams, augments, items and teammate data.
          </p>
          <Pager dashboard={dashboard} loading={loading} />
        </div>
      </section>
      {dashboardState === 'error' && (
        <ErrorPanel
          heading="Could not refresh this history page"
          message={dashboardProblem ?? 'The previous page is still shown. Please retry.'}
          onRetry={retryDashboard}
        />
      )}
      {loading ? (
        <LoadingPanel text="Refreshing filtered matches…" />
      ) : dashboard.matches.length === 0 ? (
        <EmptyPanel icon={SearchX} heading="No matches in this view">
          <p>
            Try a different filter, or run a sync if this profile has no stored Arena games yet.
          </p>
        </EmptyPanel>
      ) : (
        <ul class="match-list">
          {dashboard.matches.map((row) => (
            <li key={row.matchId}>
              <MatchRowButton row={row} lookup={lookup} onOpen={openMatch} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
