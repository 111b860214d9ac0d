// The Update window's page. It renders the updater's status record in full, starts an
// installation by itself once it sees an installable update, and lets the user check again,
// install, or put an optional update off. What happens to the windows afterwards is decided
// natively; the page only asks.
import { inShell, invoke } from '../shared/bridge';
import { subscribe } from '../shared/event';
import { INDETERMINATE_VALUE_TEXT, downloadProgress, formatDate } from './format';
import {
  CHECK_FAILED,
  CONNECT_FAILED,
  IDLE_RECORD,
  READ_FAILED,
  failedRecord,
  messageOr,
  readStatusRecord,
} from '../shared/updateStatus';
import type { ReleaseRecord, UpdateStatusRecord } from '../shared/updateStatus';

// How long an installable update stays on screen before the installation starts by itself,
// so the user sees what is being installed.
export const AUTO_INSTALL_DELAY_MS = 180;

const INSTALL_FAILED = 'The update could not be installed. Please try again.';
const DISMISS_FAILED = 'The update window could not be closed. Please try again.';

const REASON_TEXTS: Readonly<Record<string, string>> = {
  'below-minimum-version': 'Your current version is below the minimum supported version.',
  'blocked-version': 'Your current version is no longer supported.',
  'mandatory-deadline': 'The required-update deadline has passed.',
};
const OTHER_REASON_TEXT = 'This release is required by the signed update policy.';

export function reasonText(code: string): string {
  return REASON_TEXTS[code] ?? OTHER_REASON_TEXT;
}

interface ButtonSetting {
  hidden?: boolean;
  disabled?: boolean;
  label?: string;
  primary?: boolean;
}

interface View {
  heading: string;
  summary: string;
  status: string;
  check: ButtonSetting;
  install: ButtonSetting;
  later: ButtonSetting;
}

const HIDDEN: ButtonSetting = { hidden: true };

function isForced(update: ReleaseRecord | null): boolean {
  return update?.forced === true;
}

// The texts and buttons of one record, outside preview mode.
// The operating system's name in the page's texts, from the build settings.
export const PLATFORM_NAME: string = __QB_SETTINGS__.platformName;

export function viewFor(record: UpdateStatusRecord, platformName: string = PLATFORM_NAME): View {
  const { update } = record;
  const forced = isForced(update);
  const installable = update !== null && record.canInstall;
  const close: ButtonSetting = { label: 'Close', primary: false, hidden: forced };
  switch (record.status) {
    case 'idle':
      return {
        heading: 'Desktop updates',
        summary: 'Check for the latest signed Quenbrastile desktop update.',
        status: 'Ready to check for updates.',
        check: { label: 'Check for updates', primary: true },
        install: HIDDEN,
        later: { label: 'Close', primary: false },
      };
    case 'checking':
      return {
        heading: 'Checking for updates',
        summary: 'Looking for the latest signed Quenbrastile desktop update…',
        status: 'Checking for updates.',
        check: { label: 'Checking…', primary: true, disabled: true },
        install: HIDDEN,
        later: HIDDEN,
      };
    case 'upToDate':
      return {
        heading: 'You’re up to date',
        summary: 'This is the newest Quenbrastile desktop version available.',
        status: 'No update is available.',
        check: { label: 'Check again', primary: true },
        install: HIDDEN,
        later: { label: 'Close', primary: false },
      };
    case 'installing':
      return {
        heading: forced ? 'Required update' : 'Installing update',
        summary: forced
          ? 'Downloading the required signed update. Keep Quenbrastile open.'
          : 'Keep Quenbrastile open while the signed update is prepared.',
        status: 'Installing update.',
        check: HIDDEN,
        install: HIDDEN,
        later: HIDDEN,
      };
    case 'available':
      if (installable) {
        return {
          heading: forced ? 'Required update' : 'Update available',
          summary:
            forced && update.blocked
              ? `This version needs a required Quenbrastile update before it can continue. ${platformName} will close the app to install it.`
              : forced
                ? `A required Quenbrastile desktop update is ready. ${platformName} will close the app to install it.`
                : `A signed Quenbrastile desktop update is ready. ${platformName} will close the app briefly to install it.`,
          status: forced ? 'A required update is ready to install.' : 'Update ready to install.',
          check: { label: 'Check again', primary: false },
          install: { label: 'Update and restart', primary: true },
          later: { label: 'Later', primary: false, hidden: forced },
        };
      }
      return {
        heading: forced ? 'Required update' : 'Update available',
        summary: forced
          ? 'This required update was verified earlier. Connect to the internet and refresh it before installation.'
          : 'Connect to the internet and refresh this update before installation.',
        status: 'The installer needs to be refreshed securely.',
        check: { label: 'Retry check', primary: true },
        install: HIDDEN,
        later: close,
      };
    case 'failed':
      if (update === null) {
        return {
          heading: 'Couldn’t check for updates',
          summary: 'Quenbrastile could not check for a desktop update right now.',
          status: 'Update check failed.',
          check: { label: 'Check again', primary: true },
          install: HIDDEN,
          later: { label: 'Close', primary: false },
        };
      }
      if (installable) {
        return {
          heading: forced ? 'Required update' : 'Couldn’t install update',
          summary: forced
            ? 'The required update is still ready. Retry the install to continue.'
            : 'The update is still ready. You can retry the install or check again.',
          status: forced
            ? 'The required update could not be installed.'
            : 'Update installation could not be completed.',
          check: { label: 'Check again', primary: false },
          install: { label: 'Retry update', primary: true },
          later: { label: 'Later', primary: false, hidden: forced },
        };
      }
      return {
        heading: forced ? 'Required update' : 'Couldn’t install update',
        summary: forced
          ? 'This required update is remembered securely, but Quenbrastile must reconnect before it can install.'
          : 'Quenbrastile must reconnect and refresh this update before it can install.',
        status: 'Reconnect, then retry the update check.',
        check: { label: 'Retry check', primary: true },
        install: HIDDEN,
        later: close,
      };
  }
}

function isBusy(record: UpdateStatusRecord): boolean {
  return record.status === 'checking' || record.status === 'installing';
}

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (found === null) throw new Error(`Missing update UI element: ${id}`);
  return found as T;
}

function elements() {
  return {
    card: element('update-card'),
    heading: element('update-heading'),
    close: element<HTMLButtonElement>('close-button'),
    summary: element('update-summary'),
    status: element('update-status'),
    preview: element('preview-notice'),
    error: element('update-error'),
    progress: element('update-progress'),
    progressMessage: element('progress-message'),
    progressBar: element('progress-bar'),
    progressFill: element('progress-fill'),
    details: element('release-details'),
    requiredBadge: element('required-badge'),
    availableVersion: element('available-version'),
    currentVersion: element('current-version'),
    publishedRow: element('published-row'),
    publishedDate: element('published-date'),
    requiredDetails: element('required-details'),
    requiredStatus: element('required-status'),
    minimumVersion: element('minimum-supported-version'),
    mandatoryAfterRow: element('mandatory-after-row'),
    mandatoryAfter: element('mandatory-after'),
    reasons: element('forced-reasons'),
    notes: element('update-notes'),
    check: element<HTMLButtonElement>('check-button'),
    install: element<HTMLButtonElement>('install-button'),
    later: element<HTMLButtonElement>('later-button'),
  };
}

type Elements = ReturnType<typeof elements>;

function setButton(button: HTMLButtonElement, setting: ButtonSetting): void {
  const hidden = setting.hidden ?? false;
  button.hidden = hidden;
  // A hidden button is disabled as well, so no stray keyboard or script click reaches it.
  button.disabled = hidden || (setting.disabled ?? false);
  if (setting.label !== undefined) button.textContent = setting.label;
  if (setting.primary !== undefined) {
    button.classList.toggle('primary', setting.primary);
    button.classList.toggle('secondary', !setting.primary);
  }
}

function renderDetails(ui: Elements, update: ReleaseRecord | null): void {
  ui.details.hidden = update === null;
  const forced = isForced(update);
  ui.requiredBadge.hidden = !forced;
  ui.requiredDetails.hidden = !forced;
  if (update === null) return;
  ui.availableVersion.textContent = update.version;
  ui.currentVersion.textContent = update.currentVersion;
  const notes = update.notes?.trim() ?? '';
  ui.notes.textContent = notes !== '' ? notes : 'Release notes were not provided for this update.';
  const published = update.pubDate?.trim() ?? '';
  ui.publishedRow.hidden = published === '';
  ui.publishedDate.textContent = published === '' ? '' : formatDate(published);
  if (!forced) return;

  ui.requiredStatus.textContent = update.blocked
    ? 'This version needs the update before Quenbrastile can continue.'
    : 'This update is required before you can continue.';
  const minimum = update.minimumSupportedVersion?.trim() ?? '';
  ui.minimumVersion.textContent = minimum !== '' ? minimum : 'Not specified';
  const deadline = update.mandatoryAfter?.trim() ?? '';
  ui.mandatoryAfterRow.hidden = deadline === '';
  ui.mandatoryAfter.textContent = deadline === '' ? '' : formatDate(deadline);
  const items = (update.forcedReasons ?? [])
    .map((code) => code.trim())
    .filter((code) => code !== '')
    .map((code) => {
      const item = document.createElement('li');
      item.textContent = reasonText(code);
      return item;
    });
  ui.reasons.replaceChildren(...items);
  ui.reasons.hidden = items.length === 0;
}

function renderProgress(ui: Elements, record: UpdateStatusRecord): void {
  ui.progress.hidden = record.status !== 'installing';
  if (ui.progress.hidden) return;
  const progress = downloadProgress(record.downloaded, record.total);
  ui.progressMessage.textContent = progress.message;
  const bar = ui.progressBar;
  if (progress.kind === 'determinate') {
    bar.classList.remove('indeterminate');
    ui.progressFill.style.width = `${progress.percent}%`;
    bar.setAttribute('aria-valuemax', String(progress.total));
    bar.setAttribute('aria-valuenow', String(progress.shown));
    bar.setAttribute('aria-valuetext', `${progress.percent}% downloaded`);
  } else {
    bar.classList.add('indeterminate');
    ui.progressFill.style.removeProperty('width');
    bar.removeAttribute('aria-valuemax');
    bar.removeAttribute('aria-valuenow');
    bar.setAttribute('aria-valuetext', INDETERMINATE_VALUE_TEXT);
  }
}

export interface UpdatePageOptions {
  // Delay before the automatic installation starts; tests may shorten it.
  autoInstallDelayMs?: number;
  // The operating system's name in the texts; the build's by default.
  platformName?: string;
}

// Wires the Update page in the current document and starts it. Returns a function that ends
// the subscription, the pending automatic start and the page's listeners.
export function startUpdatePage(options: UpdatePageOptions = {}): () => void {
  const ui = elements();
  const delay = options.autoInstallDelayMs ?? AUTO_INSTALL_DELAY_MS;
  const platformName = options.platformName ?? PLATFORM_NAME;
  const preview = !inShell();
  const listeners = new AbortController();
  const { signal } = listeners;

  let current: UpdateStatusRecord = IDLE_RECORD;
  let lastFocusStatus: string | null = null;
  let autoInstallStarted = false;
  let autoInstallTimer: ReturnType<typeof setTimeout> | undefined;
  // Set while a command is in flight, so that a second click before the updater's own
  // "checking" or "installing" record arrives cannot start the same work twice.
  let checkInFlight = false;
  let installInFlight = false;
  let dismissInFlight = false;
  let stopped = false;

  function render(record: UpdateStatusRecord, moveFocus: boolean): void {
    current = record;
    const busy = isBusy(record);
    const forced = isForced(record.update);
    ui.card.setAttribute('aria-busy', String(busy));
    document.body.dataset['status'] = record.status;

    renderDetails(ui, record.update);
    renderProgress(ui, record);
    const error = record.error ?? '';
    ui.error.hidden = error.trim() === '';
    ui.error.textContent = error;
    ui.close.hidden = preview || forced;
    ui.close.disabled = ui.close.hidden || busy;

    if (preview) {
      ui.heading.textContent = 'Desktop updates';
      ui.summary.textContent =
        'This local page is a browser preview of the Quenbrastile update window.';
      ui.status.textContent = `Update checks run from the installed ${platformName} app.`;
      ui.preview.textContent = 'Browser preview — native update controls are unavailable here.';
      ui.preview.hidden = false;
      ui.error.hidden = true;
      ui.details.hidden = true;
      ui.progress.hidden = true;
      setButton(ui.check, { label: 'Available in the app', primary: true, disabled: true });
      setButton(ui.install, HIDDEN);
      setButton(ui.later, HIDDEN);
      return;
    }

    ui.preview.hidden = true;
    const view = viewFor(record, platformName);
    ui.heading.textContent = view.heading;
    ui.summary.textContent = view.summary;
    ui.status.textContent = view.status;
    setButton(ui.check, view.check);
    setButton(ui.install, view.install);
    setButton(ui.later, view.later);
    if (moveFocus) placeFocus(record);
  }

  // Focus follows a change of status once, so keyboard users land on the next step without
  // the focus jumping on every progress event or repeated record.
  function placeFocus(record: UpdateStatusRecord): void {
    if (isBusy(record)) {
      lastFocusStatus = null;
      return;
    }
    if (record.status === lastFocusStatus) return;
    lastFocusStatus = record.status;
    const installable = record.update !== null && record.canInstall;
    const target =
      installable && (record.status === 'available' || record.status === 'failed')
        ? ui.install
        : ui.check;
    requestAnimationFrame(() => {
      if (!stopped) target.focus();
    });
  }

  function renderFailure(error: unknown, fallback: string): void {
    render(failedRecord(current, messageOr(error, fallback)), true);
  }

  function renderAnswer(value: unknown, fallback: string): void {
    const record = readStatusRecord(value);
    // An answer that is no status record is treated like a failed command.
    if (record === null) renderFailure(undefined, fallback);
    else render(record, true);
  }

  function offerAutoInstall(record: UpdateStatusRecord): void {
    if (preview || autoInstallStarted || stopped) return;
    if (record.status !== 'available' || record.update === null || !record.canInstall) return;
    autoInstallStarted = true;
    autoInstallTimer = setTimeout(() => {
      autoInstallTimer = undefined;
      void install();
    }, delay);
  }

  async function readStatus(): Promise<void> {
    try {
      renderAnswer(await invoke('get_update_status'), READ_FAILED);
    } catch (error) {
      renderFailure(error, READ_FAILED);
    }
    offerAutoInstall(current);
  }

  async function check(): Promise<void> {
    if (preview || isBusy(current) || checkInFlight) return;
    checkInFlight = true;
    try {
      renderAnswer(await invoke('check_for_updates'), CHECK_FAILED);
    } catch (error) {
      renderFailure(error, CHECK_FAILED);
    } finally {
      checkInFlight = false;
    }
  }

  async function install(): Promise<void> {
    if (preview || stopped || installInFlight) return;
    if (current.update === null || !current.canInstall || current.status === 'installing') return;
    installInFlight = true;
    try {
      // Progress arrives as "update-status" events; the answer itself carries nothing.
      await invoke('install_pending_update');
    } catch (error) {
      renderFailure(error, INSTALL_FAILED);
    } finally {
      installInFlight = false;
    }
  }

  async function dismiss(): Promise<void> {
    if (preview || isBusy(current) || isForced(current.update) || dismissInFlight) return;
    dismissInFlight = true;
    ui.later.disabled = true;
    ui.close.disabled = true;
    try {
      // The native side closes the window; nothing is left to do here when it succeeds.
      await invoke('dismiss_update');
    } catch (error) {
      ui.error.textContent = messageOr(error, DISMISS_FAILED);
      ui.error.hidden = false;
      ui.later.disabled = false;
      ui.close.disabled = false;
      ui.later.focus();
    } finally {
      dismissInFlight = false;
    }
  }

  ui.check.addEventListener('click', () => void check(), { signal });
  ui.install.addEventListener('click', () => void install(), { signal });
  ui.later.addEventListener('click', () => void dismiss(), { signal });
  ui.close.addEventListener('click', () => void dismiss(), { signal });
  document.addEventListener(
    'keydown',
    (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      if (!isForced(current.update)) void dismiss();
    },
    { signal },
  );

  let unsubscribe: (() => void) | undefined;
  const stop = (): void => {
    if (stopped) return;
    stopped = true;
    listeners.abort();
    unsubscribe?.();
    if (autoInstallTimer !== undefined) clearTimeout(autoInstallTimer);
  };

  if (preview) {
    render(IDLE_RECORD, false);
    return stop;
  }

  try {
    // Subscribe before the first read so that no status change between the two is lost.
    unsubscribe = subscribe('update-status', (payload) => {
      const record = readStatusRecord(payload);
      if (record === null || stopped) return;
      render(record, true);
      offerAutoInstall(record);
    });
  } catch (error) {
    renderFailure(error, CONNECT_FAILED);
    return stop;
  }
  window.addEventListener('beforeunload', stop, { signal });
  void readStatus();
  return stop;
}
