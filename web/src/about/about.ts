// The About window's page: the program's name, version and channel, the website links, and a
// compact view of the updater with a "Check for updates" button. Installing always happens in
// the Update window; this page only reports what the updater is doing.
import { inShell, invoke } from '../shared/bridge';
import { subscribe } from '../shared/event';
import { isRecord } from '../shared/isRecord';
import {
  CHECK_FAILED,
  CONNECT_FAILED,
  IDLE_RECORD,
  READ_FAILED,
  failedRecord,
  messageOr,
  readStatusRecord,
} from '../shared/updateStatus';
import type { UpdateStatusRecord } from '../shared/updateStatus';

interface AppInfo {
  name: string;
  version: string;
  channel: string;
  websiteUrl: string;
  privacyUrl: string;
}

function readAppInfo(value: unknown): AppInfo | null {
  if (!isRecord(value)) return null;
  const keys = ['name', 'version', 'channel', 'websiteUrl', 'privacyUrl'] as const;
  if (!keys.every((key) => typeof value[key] === 'string')) return null;
  return value as unknown as AppInfo;
}

export function channelText(channel: string): string {
  return channel === 'stable' ? 'Stable' : channel;
}

export function statusLine(record: UpdateStatusRecord): string {
  const forced = record.update?.forced === true;
  switch (record.status) {
    case 'idle':
      return 'Check for the latest signed desktop release.';
    case 'checking':
      return 'Checking for the latest signed desktop release…';
    case 'available':
      if (!record.canInstall) return 'Reconnect and check again to refresh the installer securely.';
      return forced
        ? 'A required update is ready in the update window.'
        : 'An update is ready in the update window.';
    case 'upToDate':
      return 'You’re on the newest available desktop version.';
    case 'installing':
      return 'An update is downloading in the update window.';
    case 'failed':
      if (record.update === null) return 'Quenbrastile could not check for updates right now.';
      if (forced) {
        return record.canInstall
          ? 'The update window can retry the required update.'
          : 'The required update is remembered. Reconnect and retry the check.';
      }
      return record.canInstall
        ? 'The update window can retry the installation.'
        : 'Reconnect and retry the update check.';
  }
}

// The note about the update on offer, or null when none is shown.
export function updateNote(record: UpdateStatusRecord): { title: string; text: string } | null {
  const { update } = record;
  if (update === null) return null;
  if (!['available', 'installing', 'failed'].includes(record.status)) return null;
  const version = update.version;
  if (record.status === 'installing') {
    return {
      title: update.forced ? `Installing required update ${version}` : `Updating to ${version}`,
      text: 'The update window is downloading the signed update. Keep Quenbrastile open.',
    };
  }
  const title =
    update.forced && update.blocked
      ? `Required update ${version} is needed to continue`
      : update.forced
        ? `Required update ${version} is ready`
        : `Update ${version} is ready`;
  if (!record.canInstall) {
    return {
      title,
      text: update.forced
        ? 'This signed requirement is saved locally. Reconnect and check again to retrieve the installer securely.'
        : 'Reconnect and check again to retrieve the installer securely.',
    };
  }
  const notes = update.notes?.trim() ?? '';
  const ready = 'The update window is ready when you are.';
  return { title, text: notes === '' ? ready : `${notes} ${ready}` };
}

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (found === null) throw new Error(`Missing About UI element: ${id}`);
  return found as T;
}

// Wires the About page in the current document and starts it. Returns a function that ends the
// subscription and the page's listeners.
// platformName: the operating system's name in the texts; the build's by default.
export function startAboutPage(platformName: string = __QB_SETTINGS__.platformName): () => void {
  const ui = {
    version: element('app-version'),
    name: element('app-name'),
    channel: element('update-channel'),
    status: element('about-update-status'),
    check: element<HTMLButtonElement>('check-button'),
    preview: element('preview-notice'),
    error: element('about-update-error'),
    available: element('available-update'),
    availableTitle: element('available-update-title'),
    availableNotes: element('available-update-notes'),
    website: element<HTMLAnchorElement>('website-link'),
    privacy: element<HTMLAnchorElement>('privacy-link'),
  };
  const preview = !inShell();
  const listeners = new AbortController();
  let current: UpdateStatusRecord = IDLE_RECORD;
  let checkInFlight = false;
  let stopped = false;

  function isBusy(record: UpdateStatusRecord): boolean {
    return record.status === 'checking' || record.status === 'installing';
  }

  function render(record: UpdateStatusRecord): void {
    current = record;
    const error = record.error ?? '';
    ui.error.textContent = error;
    ui.error.hidden = error.trim() === '';
    const note = updateNote(record);
    ui.available.hidden = note === null;
    ui.availableTitle.textContent = note?.title ?? '';
    ui.availableNotes.textContent = note?.text ?? '';
    ui.check.disabled = preview || isBusy(record);
    ui.check.textContent = record.status === 'checking' ? 'Checking…' : 'Check for updates';

    if (preview) {
      ui.status.textContent = `Update checks are available in the installed ${platformName} app.`;
      ui.preview.textContent =
        'Browser preview — native app details and update checks are unavailable here.';
      ui.preview.hidden = false;
      ui.error.hidden = true;
      ui.available.hidden = true;
      return;
    }
    ui.preview.hidden = true;
    ui.status.textContent = statusLine(record);
  }

  function renderFailure(error: unknown, fallback: string): void {
    render(failedRecord(current, messageOr(error, fallback)));
  }

  function renderAnswer(value: unknown, fallback: string): void {
    const record = readStatusRecord(value);
    if (record === null) renderFailure(undefined, fallback);
    else render(record);
  }

  async function readAppInfoInto(): Promise<void> {
    let info: AppInfo | null = null;
    try {
      info = readAppInfo(await invoke('get_app_info'));
    } catch {
      info = null;
    }
    if (stopped) return;
    // A failed read leaves the page's own name, channel and links; only the version says so.
    if (info === null) {
      ui.version.textContent = 'Unavailable';
      return;
    }
    ui.name.textContent = info.name;
    ui.version.textContent = info.version;
    ui.channel.textContent = channelText(info.channel);
    ui.website.href = info.websiteUrl;
    ui.privacy.href = info.privacyUrl;
  }

  async function readStatus(): Promise<void> {
    try {
      const value = await invoke('get_update_status');
      if (!stopped) renderAnswer(value, READ_FAILED);
    } catch (error) {
      if (!stopped) renderFailure(error, READ_FAILED);
    }
  }

  async function check(): Promise<void> {
    if (preview || isBusy(current) || checkInFlight) return;
    checkInFlight = true;
    try {
      const value = await invoke('check_for_updates');
      if (!stopped) renderAnswer(value, CHECK_FAILED);
    } catch (error) {
      if (!stopped) renderFailure(error, CHECK_FAILED);
    } finally {
      checkInFlight = false;
    }
  }

  ui.check.addEventListener('click', () => void check(), { signal: listeners.signal });

  let unsubscribe: (() => void) | undefined;
  const stop = (): void => {
    if (stopped) return;
    stopped = true;
    listeners.abort();
    unsubscribe?.();
  };

  if (preview) {
    ui.version.textContent = 'Browser preview';
    render(IDLE_RECORD);
    return stop;
  }

  try {
    // Subscribe before the first read so that no status change between the two is lost.
    unsubscribe = subscribe('update-status', (payload) => {
      const record = readStatusRecord(payload);
      if (record !== null && !stopped) render(record);
    });
  } catch (error) {
    ui.version.textContent = 'Unavailable';
    renderFailure(error, CONNECT_FAILED);
    return stop;
  }
  window.addEventListener('beforeunload', stop, { signal: listeners.signal });
  void readAppInfoInto();
  void readStatus();
  return stop;
}
