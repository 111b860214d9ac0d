// Vorlith: the server-calculated Celestial Vorlith progression of the tracked profile, with its
// tier, resonance, milestone path and permanent apex. Nothing here is estimated locally.
import { Check, Lock, Sparkles } from 'lucide-preact';
import { useProfile } from '../../profile/ProfileContext';
import type { VorlithRecord } from '../../profile/types';
import { formatCount } from '../../ui/format';
import { ErrorPanel, LoadingPanel } from '../../ui/panels';
import type { ViewFailure } from '../../ui/ViewBoundary';
import { headerLine, milestoneProgress, progressText, splitPath } from './progress';
import './vorlith.css';

export const VORLITH_FAILURE: ViewFailure & { heading: string } = {
  heading: 'Vorlith is unavailable',
  message: 'Could not load this profile.',
};

export function VorlithView() {
  const { dashboard, dashboardState, dashboardProblem, retryDashboard } = useProfile();

  if (dashboard === null) {
    if (dashboardState === 'loading')
      return <LoadingPanel text="Loading your Celestial Vorlith…" />;
    if (dashboardState === 'error') {
      return (
        <ErrorPanel
          heading={VORLITH_FAILURE.heading}
          message={dashboardProblem ?? VORLITH_FAILURE.message}
          onRetry={retryDashboard}
        />
      );
    }
    return <LoadingPanel />;
  }
  const record = dashboard.vorlith;
  return record ? <VorlithProgress record={record} /> : <VorlithWaiting />;
}

function VorlithWaiting() {
  return (
    <section class="card vorlith-waiting">
      <div class="event-horizon" aria-hidden="true" />
      <p class="eyebrow">Celestial Vorlith</p>
      <h2>Progress is waiting for the desktop contract</h2>
      <p>
        The website calculates Vorlith from this profile’s complete stored Arena history on the
        server. The current desktop dashboard response does not yet include that result, so this app
        deliberately does not estimate milestones locally.
      </p>
      <p class="vorlith-callout">
        <Lock size={16} aria-hidden="true" />
        <span>
          When the verified server payload arrives, this view will show the same tier, resonance and
          Singularity state as the web product.
        </span>
      </p>
    </section>
  );
}

function VorlithProgress({ record }: { record: VorlithRecord }) {
  const path = splitPath(record);
  const { apex } = path;
  return (
    <section class="vorlith-view" aria-label="Vorlith">
      <header class="card vorlith-head">
        <div>
          <p class="eyebrow">Celestial Vorlith</p>
          <h2>{record.tier.name}</h2>
          <p class="vorlith-line">{headerLine(record, path)}</p>
        </div>
        <div class="resonance-orb" aria-hidden="true">
          <Sparkles size={18} />
          <strong>{formatCount(record.resonance)}</strong>
        </div>
      </header>

      <ol class="card vorlith-path" aria-label="Vorlith milestones">
        {path.milestones.map((milestone, position) => {
          const progress = milestoneProgress(milestone);
          return (
            <li
              key={milestone.id}
              class={`vorlith-milestone${milestone.unlocked ? ' is-unlocked' : ''}`}
            >
              <span class="vorlith-milestone-orb" aria-hidden="true">
                {milestone.unlocked ? <Check size={16} /> : position + 1}
              </span>
              <div class="vorlith-milestone-body">
                <h3>{milestone.name}</h3>
                <p>{milestone.description}</p>
                <p class="vorlith-milestone-value">{progressText(milestone)}</p>
                <div
                  class="vorlith-bar"
                  role="progressbar"
                  aria-label={`${milestone.name} progress`}
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={progress}
                >
                  <span style={{ width: `${progress}%` }} />
                </div>
              </div>
            </li>
          );
        })}
      </ol>

      {apex && (
        <article
          class={`card singularity-card${record.singularityUnlocked ? ' is-unlocked' : ''}`}
          aria-label={apex.name}
        >
          <span class="singularity-symbol" aria-hidden="true">
            ✦
          </span>
          <div>
            <p class="eyebrow">Permanent apex</p>
            <h3>{apex.name}</h3>
            <p>{apex.description}</p>
            <p class="vorlith-milestone-value">{progressText(apex)}</p>
          </div>
        </article>
      )}
    </section>
  );
}
