// Desktop preferences: the motion setting, the native update and About windows, and the fixed
// help and legal destinations the shell opens.
import { ExternalLink, Info, ShieldCheck } from 'lucide-preact';
import { useState } from 'preact/hooks';
import type { DesktopAction } from '../transport';
import { messageOr, openDesktopAction } from '../transport';
import { useWorkspace } from './context';

const ACTION_FAILED = 'That desktop action could not be opened.';

const LEGAL_ACTIONS: readonly { action: DesktopAction; label: string }[] = [
  { action: 'website', label: 'Website' },
  { action: 'privacy', label: 'Privacy' },
  { action: 'terms', label: 'Terms' },
  { action: 'help', label: 'Help' },
];

export function SettingsView() {
  const { reducedMotion, setReducedMotion } = useWorkspace();
  const [problem, setProblem] = useState<string | null>(null);

  const run = async (action: DesktopAction) => {
    setProblem(null);
    try {
      await openDesktopAction(action);
    } catch (error) {
      setProblem(messageOr(error, ACTION_FAILED));
    }
  };

  return (
    <div class="settings-view">
      <section class="card settings-intro" aria-labelledby="settings-intro-title">
        <div>
          <p class="eyebrow">Desktop preferences</p>
          <h2 id="settings-intro-title">Keep the workspace comfortable</h2>
          <p class="muted">
            This client retains no private match history locally. Tracked profiles stay in memory
            for this running session only.
          </p>
        </div>
        <span class="settings-intro-icon" aria-hidden="true">
          <ShieldCheck size={26} />
        </span>
      </section>

      <ul class="card settings-list">
        <li class="setting-row">
          <div class="setting-text">
            <h3 id="setting-motion">Reduce celestial motion</h3>
            <p class="muted">
              Keep the background still and minimize interface transitions. Your system’s
              reduced-motion preference is respected too.
            </p>
          </div>
          <button
            type="button"
            class={`toggle${reducedMotion ? ' is-on' : ''}`}
            aria-pressed={reducedMotion}
            aria-labelledby="setting-motion setting-motion-state"
            onClick={() => setReducedMotion(!reducedMotion)}
          >
            <span class="toggle-track" aria-hidden="true">
              <span class="toggle-thumb" />
            </span>
            <span class="toggle-text" id="setting-motion-state">
              {reducedMotion ? 'On' : 'Off'}
            </span>
          </button>
        </li>
        <li class="setting-row">
          <div class="setting-text">
            <h3>Release channel and updates</h3>
            <p class="muted">
              The native update surface owns the signed update gate and release notes.
            </p>
          </div>
          <button
            type="button"
            class="button button-secondary button-small"
            onClick={() => void run('updates')}
          >
            Open updates <ExternalLink size={14} aria-hidden="true" />
          </button>
        </li>
        <li class="setting-row">
          <div class="setting-text">
            <h3>About Quenbrastile</h3>
            <p class="muted">
              View app version, desktop channel and the installed client’s legal information.
            </p>
          </div>
          <button
            type="button"
            class="button button-secondary button-small"
            onClick={() => void run('about')}
          >
            About <Info size={14} aria-hidden="true" />
          </button>
        </li>
      </ul>

      <section class="card legal-card" aria-labelledby="legal-title">
        <div>
          <p class="eyebrow">Help and legal</p>
          <h2 id="legal-title">Open a trusted destination</h2>
          <p class="muted">
            These fixed native actions open only the approved Quenbrastile pages or support surface.
          </p>
        </div>
        <div class="legal-actions">
          {LEGAL_ACTIONS.map(({ action, label }) => (
            <button
              key={action}
              type="button"
              class="button button-ghost button-small"
              onClick={() => void run(action)}
            >
              {label}
            </button>
          ))}
        </div>
      </section>
      <p class="form-problem" role="alert">
        {problem}
      </p>
    </div>
  );
}
