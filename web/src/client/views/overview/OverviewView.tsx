// Overview: the tracked profile's hero, its headline figures, a readout, the top champions, the
// sync panel and a glimpse of the Vorlith path. It requests nothing itself.
import type { LucideIcon } from 'lucide-preact';
import { Activity, ArrowRight, History, Lock, ShieldCheck, Sparkles, Trophy } from 'lucide-preact';
import { useProfile } from '../../profile/ProfileContext';
import { championIconLookup } from '../../profile/icons';
import type { Analytics, Dashboard, TrackedPlayer, VorlithRecord } from '../../profile/types';
import { Avatar } from '../../ui/Avatar';
import {
  DASH,
  formatCount,
  formatDecimal,
  formatDuration,
  formatPercent,
  formatSyncTime,
} from '../../ui/format';
import { ErrorPanel, LoadingPanel } from '../../ui/panels';
import type { ViewFailure } from '../../ui/ViewBoundary';
import { useWorkspace } from '../../workspace/context';
import { SyncPanel } from './SyncPanel';
import './overview.css';

function ProfileHero({ player }: { player: TrackedPlayer }) {
  return (
    <section class="card profile-hero">
      <Avatar src={player.profileIconUrl} label={player.gameName} size="large" />
      <div class="profile-hero-text">
        <p class="eyebrow">Tracked Riot profile</p>
        <h2>
          {player.gameName}
          <span class="profile-hero-tag">#{player.tagLine}</span>
        </h2>
        <p class="profile-hero-line">
          {player.platform.toUpperCase()} · {player.region} · Last synced{' '}
          {formatSyncTime(player.lastSyncedAt)}
        </p>
        <div class="profile-hero-chips">
          <span class="chip">
            <ShieldCheck size={14} aria-hidden="true" /> Personal history only
          </span>
          {player.isDemo && <span class="chip chip-demo">Demo profile</span>}
        </div>
      </div>
    </section>
  );
}

interface MetricProps {
  label: string;
  value: string;
  detail: string;
  icon: LucideIcon;
  accent?: 'gold' | 'cyan';
}

function MetricCard({ label, value, detail, icon: Icon, accent }: MetricProps) {
  return (
    <article class={`card metric-card${accent ? ` metric-${accent}` : ''}`}>
      <span class="metric-icon">
        <Icon size={18} aria-hidden="true" />
      </span>
      <p class="metric-label">{label}</p>
      <p class="metric-value">{value}</p>
      <p class="metric-detail">{detail}</p>
    </article>
  );
}

function formLabel(direction: string): string {
  if (direction === 'improving') return 'Improving';
  if (direction === 'declining') return 'Needs attention';
  if (direction === 'steady') return 'Steady';
  return 'Still forming';
}

function trendDetail(delta: number | null): string {
  if (delta === null || !Number.isFinite(delta)) return 'Need more recent matches';
  return `${delta > 0 ? '+' : ''}${formatDecimal(delta, 2)} placement change`;
}

function Metrics({ analytics }: { analytics: Analytics }) {
  const { totals, placement, trend } = analytics;
  return (
    <div class="metric-grid" role="group" aria-label="Profile statistics">
      <MetricCard
        label="Arena matches"
        value={formatCount(totals.totalMatches)}
        detail={totals.totalMatches === 1 ? 'stored match' : 'stored matches'}
        icon={History}
      />
      <MetricCard
        label="Average placement"
        value={formatDecimal(placement.average, 2)}
        detail={
          placement.ratedMatches === 0
            ? 'No rated matches yet'
            : `${placement.ratedMatches} rated matches`
        }
        icon={Trophy}
        accent="gold"
      />
      <MetricCard
        label="Top 3 finishes"
        value={formatPercent(placement.top3Rate)}
        detail={`${formatCount(placement.top3Count)} finishes`}
        icon={Sparkles}
        accent="cyan"
      />
      <MetricCard
        label="Recent form"
        value={formLabel(trend.direction)}
        detail={trendDetail(trend.delta)}
        icon={Activity}
        {...(trend.direction === 'improving' ? { accent: 'cyan' as const } : {})}
      />
    </div>
  );
}

function CardHead(props: { eyebrow: string; title: string; action: string; onAction: () => void }) {
  return (
    <div class="card-head">
      <div>
        <p class="eyebrow">{props.eyebrow}</p>
        <h3>{props.title}</h3>
      </div>
      <button type="button" class="button button-text" onClick={props.onAction}>
        {props.action} <ArrowRight size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

function Readout({ analytics, onHistory }: { analytics: Analytics; onHistory: () => void }) {
  const { totals, placement } = analytics;
  return (
    <section class="card readout-card">
      <CardHead
        eyebrow="Personal performance"
        title="Recent Arena readout"
        action="View history"
        onAction={onHistory}
      />
      {totals.totalMatches === 0 ? (
        <p class="card-note">No stored Arena matches yet. Start a sync to build this profile.</p>
      ) : (
        <div class="readout-tiles">
          <div class="readout-tile">
            <strong>{placement.best ?? DASH}</strong>
            <span>Best placement</span>
          </div>
          <div class="readout-tile">
            <strong>{formatPercent(placement.top1Rate)}</strong>
            <span>First-place rate</span>
          </div>
          <div class="readout-tile">
            <strong>{formatDuration(totals.totalPlaytimeSeconds)}</strong>
            <span>Arena time</span>
          </div>
        </div>
      )}
      <p class="readout-footnote">
        Arena lobby sizes change. Every placement figure is read against the team count in its own
        match.
      </p>
    </section>
  );
}

function ChampionPreview({ dashboard, onAll }: { dashboard: Dashboard; onAll: () => void }) {
  const lookup = championIconLookup(dashboard);
  const champions = dashboard.analytics.champions.slice(0, 4);
  return (
    <section class="card champion-preview">
      <CardHead
        eyebrow="Champion record"
        title="Trusted picks"
        action="All champions"
        onAction={onAll}
      />
      {champions.length === 0 ? (
        <p class="card-note">Champion records appear after your first stored Arena match.</p>
      ) : (
        <ul class="champion-preview-list">
          {champions.map((entry) => (
            <li key={entry.championId}>
              <Avatar
                src={lookup.get(entry.championId) ?? entry.iconPath}
                label={entry.championName}
                size="small"
              />
              <span class="champion-preview-name">
                <strong>{entry.championName}</strong>
                <span>{formatCount(entry.games)} games</span>
              </span>
              <span class="champion-preview-best">
                {entry.bestPlacement === null ? DASH : `#${entry.bestPlacement}`}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function VorlithPreview({
  vorlith,
  onOpen,
}: {
  vorlith: VorlithRecord | null;
  onOpen: () => void;
}) {
  const milestones = vorlith?.achievements.filter((achievement) => !achievement.apex) ?? [];
  const unlocked = milestones.filter((achievement) => achievement.unlocked).length;
  return (
    <section class="card vorlith-preview">
      <CardHead
        eyebrow="Celestial Vorlith"
        title="Follow the path"
        action="Open Vorlith"
        onAction={onOpen}
      />
      {vorlith !== null ? (
        <>
          <p class="vorlith-preview-tier">{vorlith.tier.name}</p>
          <p class="card-note">
            {formatCount(vorlith.resonance)} resonance earned across your complete stored Arena
            history.
          </p>
          <div class="vorlith-dots" role="img" aria-label={`${unlocked} milestones unlocked`}>
            {milestones.map((achievement) => (
              <span
                key={achievement.id}
                class={achievement.unlocked ? 'vorlith-dot is-lit' : 'vorlith-dot'}
              />
            ))}
          </div>
        </>
      ) : (
        <p class="card-note vorlith-locked">
          <Lock size={15} aria-hidden="true" />{' '}
          <span>
            The current desktop API has not supplied this profile’s server-calculated Vorlith
            progression yet.
          </span>
        </p>
      )}
    </section>
  );
}

export const OVERVIEW_FAILURE: ViewFailure = { message: 'This profile could not be loaded.' };

export function OverviewView() {
  const { player, dashboard, dashboardState, dashboardProblem, retryDashboard } = useProfile();
  const { navigate } = useWorkspace();
  if (dashboard === null) {
    if (dashboardState === 'loading') return <LoadingPanel text="Loading this Arena profile…" />;
    if (dashboardState === 'error') {
      return (
        <ErrorPanel
          message={dashboardProblem ?? OVERVIEW_FAILURE.message}
          onRetry={retryDashboard}
        />
      );
    }
    return <LoadingPanel />;
  }
  const shown = player ?? dashboard.player;
  return (
    <div class="overview">
      <ProfileHero player={shown} />
      <Metrics analytics={dashboard.analytics} />
      <div class="overview-columns">
        <Readout analytics={dashboard.analytics} onHistory={() => navigate('history')} />
        <ChampionPreview dashboard={dashboard} onAll={() => navigate('champions')} />
      </div>
      <div class="overview-columns overview-lower">
        <SyncPanel />
        <VorlithPreview vorlith={dashboard.vorlith} onOpen={() => navigate('vorlith')} />
      </div>
    </div>
  );
}
