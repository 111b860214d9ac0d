// Desktop preferences: the motion and notification settings, the native update and About
// windows, and the fixed help and legal destinations the shell opens.
import { ExternalLink, Info, ShieldCheck } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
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

// One switch of the settings list; its accessible name is the setting's heading and its state.
function SettingToggle(props: {
  id: string;
  on: boolean;
  set(on: boolean): void;
  children: ComponentChildren;
}) {
  const { id, on, set, children } = props;
  return (
    <li class="setting-row">
      <div class="setting-text">{children}</div>
      <button
        type="button"
        class={`toggle${on ? ' is-on' : ''}`}
        aria-pressed={on}
        aria-labelledby={`${id} ${id}-state`}
        onClick={() => set(!on)}
      >
        <span class="toggle-track" aria-hidden="true">
          <span class="toggle-thumb" />
        </span>
        <span class="toggle-text" id={`${id}-state`}>
          {on ? 'On' : 'Off'}
        </span>
      </button>
    </li>
  );
}

export function SettingsView() {
  const { reducedMotion, setReducedMotion, desktopNotifications, setDesktopNotifications } =
    useWorkspace();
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
            for this running session only; of these settings, only the notification choice is kept
            on this computer.
          </p>
        </div>
        <span class="settings-intro-icon" aria-hidden="true">
          <ShieldCheck size={26} />
        </span>
      </section>

      <ul class="card settings-list">
        <SettingToggle id="setting-motion" on={reducedMotion} set={setReducedMotion}>
          <h3 id="setting-motion">Reduce celestial motion</h3>
          <p class="muted">
            Keep the background still and minimize interface transitions. Your system’s
            reduced-motion preference is respected too.
          </p>
        </SettingToggle>
        <SettingToggle
          id="setting-notifications"
          on={desktopNotifications}
          set={setDesktopNotifications}
        >
          <h3 id="setting-notifications">Desktop notifications</h3>
          <p class="muted">
            Tell me about new party chat messages and join requests while Quenbrastile is in the
            background.
          </p>
        </SettingToggle>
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
