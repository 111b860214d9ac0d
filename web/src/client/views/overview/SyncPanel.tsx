// The Overview's sync panel: the latest job with its progress, the controller's notice and
// problem, and the buttons that start a recent sync or a full-history import.
import { AlertCircle, Clock, Database, RefreshCw } from 'lucide-preact';
import { isActiveJob } from '../../profile/controller';
import { useProfile } from '../../profile/ProfileContext';
import type { SyncJob, SyncStatus } from '../../profile/types';

const STATUS_LABELS: Record<SyncStatus, string> = {
  PENDING: 'Queued',
  RUNNING: 'Syncing',
  SUCCEEDED: 'Up to date',
  PARTIAL: 'Partial',
  FAILED: 'Needs retry',
};

export function jobLine(job: SyncJob): string {
  switch (job.status) {
    case 'PENDING':
      return 'Sync queued. Preparing the next Arena match read…';
    case 'RUNNING':
      return job.matchesFound > 0
        ? `Importing ${job.matchesImported} of ${job.matchesFound} found matches.`
        : 'Looking for your Arena matches…';
    case 'SUCCEEDED':
      if (job.matchesImported <= 0) return 'Everything already stored is current.';
      return `Imported ${job.matchesImported} new matches${
        job.matchesSkipped > 0 ? `; ${job.matchesSkipped} were already stored.` : '.'
      }`;
    case 'PARTIAL':
      return `Finished with gaps: ${job.matchesImported} imported and ${job.matchesFailed} unreadable.`;
    default:
      return job.error ?? 'The sync stopped before it finished.';
  }
}

function StatusPill({ job, starting }: { job: SyncJob | null; starting: boolean }) {
  if (job !== null) {
    const label = STATUS_LABELS[job.status] ?? job.status;
    return <span class={`status-pill status-${String(job.status).toLowerCase()}`}>{label}</span>;
  }
  if (starting) return <span class="status-pill status-running">Starting</span>;
  return null;
}

export function SyncPanel() {
  const { job, starting, notice, problem, startSync } = useProfile();
  const active = isActiveJob(job);
  const busy = starting || active;
  const percent =
    job !== null && active && job.matchesFound > 0
      ? Math.min(100, Math.round((job.matchesImported / job.matchesFound) * 100))
      : null;
  return (
    <section class="card sync-panel" aria-labelledby="sync-title">
      <div class="sync-title-row">
        <span class="sync-icon">
          <RefreshCw size={18} class={busy ? 'spin' : undefined} aria-hidden="true" />
        </span>
        <div>
          <p class="eyebrow">Riot history</p>
          <h3 id="sync-title">Keep this profile current</h3>
        </div>
        <StatusPill job={job} starting={starting} />
      </div>
      <div class="sync-body">
        {job !== null ? (
          <>
            <p class="sync-status" {...(busy ? { 'aria-live': 'polite' as const } : {})}>
              {jobLine(job)}
            </p>
            {percent !== null && (
              <div
                class="sync-progress"
                role="progressbar"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={percent}
                aria-label={`${percent}% of found matches imported`}
              >
                <span style={{ width: `${percent}%` }} />
              </div>
            )}
          </>
        ) : (
          <p class="sync-status">
            {starting
              ? 'Starting this sync…'
              : 'Import the latest Arena matches or continue through the complete available history.'}
          </p>
        )}
        {notice !== null && (
          <p class="sync-notice">
            <Clock size={15} aria-hidden="true" /> <span>{notice}</span>
          </p>
        )}
        {problem !== null && (
          <p class="sync-problem" role="alert">
            <AlertCircle size={15} aria-hidden="true" /> <span>{problem}</span>{' '}
            <button
              type="button"
              class="sync-retry"
              disabled={busy}
              onClick={() => startSync('retry')}
            >
              Retry
            </button>
          </p>
        )}
      </div>
      <div class="sync-actions">
        <button
          type="button"
          class="button button-primary"
          disabled={busy}
          onClick={() => startSync('recent')}
        >
          <RefreshCw size={15} aria-hidden="true" /> Update recent
        </button>
        <button
          type="button"
          class="button button-secondary"
          disabled={busy}
          onClick={() => startSync('history')}
        >
          <Database size={15} aria-hidden="true" /> Import full history
        </button>
      </div>
      <p class="sync-footnote">
        Syncs run on the service in the background. Full history advances in Riot-safe batches; you
        can keep using the workspace while it runs.
      </p>
    </section>
  );
}
