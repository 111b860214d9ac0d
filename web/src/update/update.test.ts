/// <reference types="node" />
import { AUTO_INSTALL_DELAY_MS, startUpdatePage, viewFor } from './update';
import { fireEvent, screen } from '@testing-library/dom';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { INVOKE_EVENT } from '../shared/bridge';
import { held, installFakeBridge } from '../shared/testing/fakeBridge';
import type { FakeBridge, FakeHandlers } from '../shared/testing/fakeBridge';
import type { ReleaseRecord, UpdateStatusRecord } from '../shared/updateStatus';
import { fillPlatformName } from '../../build/platform-name';

const MARKUP = readFileSync(resolve(import.meta.dirname, '../../update.html'), 'utf8');
// The operating system this build names in its texts.
const OS = __QB_SETTINGS__.platformName;

let stop: (() => void) | undefined;

afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
  document.body.innerHTML = '';
  delete document.body.dataset['status'];
});

// The page's own markup, so the tests also catch ids or texts that drift from the script.
function loadMarkup(platformName: string = OS): void {
  const page = new DOMParser().parseFromString(fillPlatformName(MARKUP, platformName), 'text/html');
  document.title = page.title;
  document.documentElement.lang = page.documentElement.lang;
  document.body.innerHTML = page.body.innerHTML;
}

function release(overrides: Partial<ReleaseRecord> = {}): ReleaseRecord {
  return {
    version: '1.4.0',
    currentVersion: '0.2.0-beta.2',
    notes: 'Faster history import.',
    pubDate: '2025-01-31T12:00:00Z',
    forced: false,
    blocked: false,
    minimumSupportedVersion: '0.0.0',
    mandatoryAfter: null,
    forcedReasons: [],
    ...overrides,
  };
}

const FORCED = release({
  forced: true,
  minimumSupportedVersion: '1.0.0',
  forcedReasons: ['below-minimum-version'],
});
const BLOCKED = release({ ...FORCED, blocked: true, forcedReasons: ['blocked-version'] });

function record(overrides: Partial<UpdateStatusRecord> = {}): UpdateStatusRecord {
  return {
    status: 'idle',
    update: null,
    error: null,
    downloaded: 0,
    total: null,
    canInstall: false,
    ...overrides,
  };
}

// Starts the page over a fake bridge. Unless a test says otherwise, an installation is held
// in flight for ever, so an automatic start changes nothing on screen.
async function start(
  status: UpdateStatusRecord | (() => unknown),
  handlers: FakeHandlers = {},
): Promise<FakeBridge> {
  loadMarkup();
  const bridge = installFakeBridge({
    get_update_status: typeof status === 'function' ? status : () => status,
    install_pending_update: () => held().promise,
    ...handlers,
  });
  stop = startUpdatePage();
  await bridge.settle();
  return bridge;
}

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (found === null) throw new Error(`no element ${id}`);
  return found as T;
}

function text(id: string): string {
  return byId(id).textContent?.trim() ?? '';
}

// "hidden", or the label with its style and state, e.g. "Check again (secondary)".
function button(id: string): string {
  const b = byId<HTMLButtonElement>(id);
  if (b.hidden) return b.disabled ? 'hidden' : 'hidden but enabled';
  const style = b.classList.contains('primary') ? 'primary' : 'secondary';
  return `${b.textContent?.trim()} (${style}${b.disabled ? ', disabled' : ''})`;
}

function closeButton(): string {
  const b = byId<HTMLButtonElement>('close-button');
  return b.hidden ? 'hidden' : b.disabled ? 'disabled' : 'shown';
}

function visibleState() {
  return {
    heading: text('update-heading'),
    summary: text('update-summary'),
    status: text('update-status'),
    check: button('check-button'),
    install: button('install-button'),
    later: button('later-button'),
    close: closeButton(),
  };
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

describe('platform name', () => {
  // A Linux build names Linux; a Windows build keeps its texts exactly.
  const ready = { canInstall: true };
  it.each([
    ['Linux', 'Linux'],
    ['Windows', 'Windows'],
  ])('names %s in the eyebrow, the install sentences and the preview', async (platformName, os) => {
    const summaries = [
      release(),
      release({ forced: true }),
      release({ forced: true, blocked: true }),
    ].map(
      (update) => viewFor(record({ status: 'available', update, ...ready }), platformName).summary,
    );
    expect(summaries).toEqual([
      `A signed Quenbrastile desktop update is ready. ${os} will close the app briefly to install it.`,
      `A required Quenbrastile desktop update is ready. ${os} will close the app to install it.`,
      `This version needs a required Quenbrastile update before it can continue. ${os} will close the app to install it.`,
    ]);
    loadMarkup(platformName);
    expect(document.querySelector('.update-eyebrow')?.textContent).toBe(`Quenbrastile for ${os}`);
    stop = startUpdatePage({ platformName });
    await nextFrame();
    expect(visibleState().status).toBe(`Update checks run from the installed ${os} app.`);
  });
});

describe('update page markup', () => {
  it('has the document, landmarks and initial texts the window starts with', () => {
    loadMarkup();
    expect(document.title).toBe('Desktop updates · Quenbrastile');
    expect(document.documentElement.lang).toBe('en');
    expect(screen.getByRole('main', { name: 'Desktop updates' }).className).toBe('update-page');
    expect(byId('update-card').getAttribute('aria-busy')).toBe('true');
    expect(document.querySelector('.update-eyebrow')?.textContent).toBe(`Quenbrastile for ${OS}`);
    const mark = document.querySelector('.update-brand img');
    expect([
      mark?.getAttribute('width'),
      mark?.getAttribute('height'),
      mark?.getAttribute('alt'),
    ]).toEqual(['52', '52', '']);
    const close = byId<HTMLButtonElement>('close-button');
    expect([
      close.textContent?.trim(),
      close.getAttribute('aria-label'),
      close.title,
      close.hidden,
    ]).toEqual(['×', 'Close update window', 'Close', true]);
    expect(text('update-summary')).toBe('Loading the current update status…');
    const status = byId('update-status');
    expect([
      status.getAttribute('role'),
      status.getAttribute('aria-live'),
      status.getAttribute('aria-atomic'),
    ]).toEqual(['status', 'polite', 'true']);
    expect(status.textContent).toBe('');
    expect(byId('preview-notice').getAttribute('role')).toBe('status');
    expect(byId('update-error').getAttribute('role')).toBe('alert');
    for (const id of ['preview-notice', 'update-error', 'update-progress', 'release-details']) {
      expect(byId(id).hidden, id).toBe(true);
    }
    expect(
      screen.getByRole('progressbar', { hidden: true, name: 'Update download progress' }).id,
    ).toBe('progress-bar');
    expect(byId('progress-bar').getAttribute('aria-valuemin')).toBe('0');
    expect(text('download-heading')).toBe('Installing update');
    expect(text('details-heading')).toBe('Update details');
    expect(text('required-badge')).toBe('Required');
    expect(text('required-heading')).toBe('This update is required');
    expect(text('notes-heading')).toBe('What’s new');
    expect(screen.getByRole('group', { name: 'Update actions' })).toBeTruthy();
    expect([button('check-button'), button('install-button'), button('later-button')]).toEqual([
      'Check for updates (primary, disabled)',
      'hidden',
      'hidden',
    ]);
  });

  it('stops with the id of a missing element', () => {
    loadMarkup();
    byId('progress-fill').remove();
    installFakeBridge();
    expect(() => startUpdatePage()).toThrow('Missing update UI element: progress-fill');
  });
});

describe('update page states', () => {
  const ready = { canInstall: true };
  it.each([
    [
      'idle',
      record(),
      {
        heading: 'Desktop updates',
        summary: 'Check for the latest signed Quenbrastile desktop update.',
        status: 'Ready to check for updates.',
        check: 'Check for updates (primary)',
        install: 'hidden',
        later: 'Close (secondary)',
        close: 'shown',
      },
    ],
    [
      'checking',
      record({ status: 'checking', update: release() }),
      {
        heading: 'Checking for updates',
        summary: 'Looking for the latest signed Quenbrastile desktop update…',
        status: 'Checking for updates.',
        check: 'Checking… (primary, disabled)',
        install: 'hidden',
        later: 'hidden',
        close: 'disabled',
      },
    ],
    [
      'available and installable',
      record({ status: 'available', update: release(), ...ready }),
      {
        heading: 'Update available',
        summary: `A signed Quenbrastile desktop update is ready. ${OS} will close the app briefly to install it.`,
        status: 'Update ready to install.',
        check: 'Check again (secondary)',
        install: 'Update and restart (primary)',
        later: 'Later (secondary)',
        close: 'shown',
      },
    ],
    [
      'available, installable and forced',
      record({ status: 'available', update: FORCED, ...ready }),
      {
        heading: 'Required update',
        summary: `A required Quenbrastile desktop update is ready. ${OS} will close the app to install it.`,
        status: 'A required update is ready to install.',
        check: 'Check again (secondary)',
        install: 'Update and restart (primary)',
        later: 'hidden',
        close: 'hidden',
      },
    ],
    [
      'available, installable, forced and blocked',
      record({ status: 'available', update: BLOCKED, ...ready }),
      {
        heading: 'Required update',
        summary: `This version needs a required Quenbrastile update before it can continue. ${OS} will close the app to install it.`,
        status: 'A required update is ready to install.',
        check: 'Check again (secondary)',
        install: 'Update and restart (primary)',
        later: 'hidden',
        close: 'hidden',
      },
    ],
    [
      'available, not installable',
      record({ status: 'available', update: release() }),
      {
        heading: 'Update available',
        summary: 'Connect to the internet and refresh this update before installation.',
        status: 'The installer needs to be refreshed securely.',
        check: 'Retry check (primary)',
        install: 'hidden',
        later: 'Close (secondary)',
        close: 'shown',
      },
    ],
    [
      'available, not installable, forced (a release remembered from an earlier run)',
      record({ status: 'available', update: FORCED }),
      {
        heading: 'Required update',
        summary:
          'This required update was verified earlier. Connect to the internet and refresh it before installation.',
        status: 'The installer needs to be refreshed securely.',
        check: 'Retry check (primary)',
        install: 'hidden',
        later: 'hidden',
        close: 'hidden',
      },
    ],
    [
      'up to date',
      record({ status: 'upToDate' }),
      {
        heading: 'You’re up to date',
        summary: 'This is the newest Quenbrastile desktop version available.',
        status: 'No update is available.',
        check: 'Check again (primary)',
        install: 'hidden',
        later: 'Close (secondary)',
        close: 'shown',
      },
    ],
    [
      'installing',
      record({ status: 'installing', update: release(), downloaded: 10, total: 100 }),
      {
        heading: 'Installing update',
        summary: 'Keep Quenbrastile open while the signed update is prepared.',
        status: 'Installing update.',
        check: 'hidden',
        install: 'hidden',
        later: 'hidden',
        close: 'disabled',
      },
    ],
    [
      'installing a forced update',
      record({ status: 'installing', update: FORCED }),
      {
        heading: 'Required update',
        summary: 'Downloading the required signed update. Keep Quenbrastile open.',
        status: 'Installing update.',
        check: 'hidden',
        install: 'hidden',
        later: 'hidden',
        close: 'hidden',
      },
    ],
    [
      'failed with an installable update',
      record({
        status: 'failed',
        update: release(),
        error: 'The update could not be installed. Please try again.',
        ...ready,
      }),
      {
        heading: 'Couldn’t install update',
        summary: 'The update is still ready. You can retry the install or check again.',
        status: 'Update installation could not be completed.',
        check: 'Check again (secondary)',
        install: 'Retry update (primary)',
        later: 'Later (secondary)',
        close: 'shown',
      },
    ],
    [
      'failed with an installable forced update',
      record({ status: 'failed', update: FORCED, ...ready }),
      {
        heading: 'Required update',
        summary: 'The required update is still ready. Retry the install to continue.',
        status: 'The required update could not be installed.',
        check: 'Check again (secondary)',
        install: 'Retry update (primary)',
        later: 'hidden',
        close: 'hidden',
      },
    ],
    [
      'failed with an update that is not installable',
      record({ status: 'failed', update: release() }),
      {
        heading: 'Couldn’t install update',
        summary: 'Quenbrastile must reconnect and refresh this update before it can install.',
        status: 'Reconnect, then retry the update check.',
        check: 'Retry check (primary)',
        install: 'hidden',
        later: 'Close (secondary)',
        close: 'shown',
      },
    ],
    [
      'failed with a forced update that is not installable',
      record({ status: 'failed', update: FORCED }),
      {
        heading: 'Required update',
        summary:
          'This required update is remembered securely, but Quenbrastile must reconnect before it can install.',
        status: 'Reconnect, then retry the update check.',
        check: 'Retry check (primary)',
        install: 'hidden',
        later: 'hidden',
        close: 'hidden',
      },
    ],
    [
      'failed without an update',
      record({
        status: 'failed',
        error: 'Quenbrastile could not check for updates. Please try again.',
      }),
      {
        heading: 'Couldn’t check for updates',
        summary: 'Quenbrastile could not check for a desktop update right now.',
        status: 'Update check failed.',
        check: 'Check again (primary)',
        install: 'hidden',
        later: 'Close (secondary)',
        close: 'shown',
      },
    ],
  ])('%s', async (_name, shown, expected) => {
    await start(shown);
    expect(visibleState()).toEqual(expected);
    const busy = shown.status === 'checking' || shown.status === 'installing';
    expect(byId('update-card').getAttribute('aria-busy')).toBe(String(busy));
    expect(document.body.dataset['status']).toBe(shown.status);
    expect(byId('update-progress').hidden).toBe(shown.status !== 'installing');
    expect(byId('release-details').hidden).toBe(shown.update === null);
    expect(byId('update-error').hidden).toBe(shown.error === null);
    expect(text('update-error')).toBe(shown.error ?? '');
  });

  it('renders every event and ignores payloads that are not status records', async () => {
    const bridge = await start(record());
    bridge.emit('update-status', record({ status: 'checking' }));
    expect(text('update-heading')).toBe('Checking for updates');
    bridge.emit('update-status', { status: 'downloading' });
    bridge.emit('update-status', 'available');
    bridge.emit('other-event', record({ status: 'upToDate' }));
    expect(text('update-heading')).toBe('Checking for updates');
    bridge.emit('update-status', record({ status: 'upToDate' }));
    expect(text('update-heading')).toBe('You’re up to date');
  });

  it('renders an event that arrives while the first status read is still out', async () => {
    const read = held();
    const bridge = await start(() => read.promise);
    expect(text('update-summary')).toBe('Loading the current update status…');
    bridge.emit('update-status', record({ status: 'checking' }));
    expect(text('update-heading')).toBe('Checking for updates');
    expect(bridge.calls.map((call) => call.cmd)).toEqual(['get_update_status']);
  });
});

describe('update details', () => {
  function details() {
    return {
      available: text('available-version'),
      current: text('current-version'),
      published: byId('published-row').hidden ? null : text('published-date'),
      notes: text('update-notes'),
      badge: !byId('required-badge').hidden,
      required: byId('required-details').hidden
        ? null
        : {
            status: text('required-status'),
            minimum: text('minimum-supported-version'),
            after: byId('mandatory-after-row').hidden ? null : text('mandatory-after'),
            reasons: byId('forced-reasons').hidden
              ? null
              : [...byId('forced-reasons').children].map((item) => item.textContent),
          },
    };
  }

  const medium = (iso: string) =>
    new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' }).format(new Date(iso));

  it.each([
    [
      'an optional update',
      release({ notes: '  Faster history import.\nNew filters.  ' }),
      {
        available: '1.4.0',
        current: '0.2.0-beta.2',
        published: medium('2025-01-31T12:00:00Z'),
        notes: 'Faster history import.\nNew filters.',
        badge: false,
        required: null,
      },
    ],
    [
      'blank notes, no publication date',
      release({ notes: '   ', pubDate: ' ' }),
      {
        available: '1.4.0',
        current: '0.2.0-beta.2',
        published: null,
        notes: 'Release notes were not provided for this update.',
        badge: false,
        required: null,
      },
    ],
    [
      'null notes and an unparsable publication date',
      release({ notes: null, pubDate: 'last Tuesday' }),
      {
        available: '1.4.0',
        current: '0.2.0-beta.2',
        published: 'last Tuesday',
        notes: 'Release notes were not provided for this update.',
        badge: false,
        required: null,
      },
    ],
    [
      'a forced update past its deadline',
      release({
        forced: true,
        minimumSupportedVersion: ' 0.1.0 ',
        mandatoryAfter: '2025-03-01T00:00:00Z',
        forcedReasons: ['mandatory-deadline'],
      }),
      {
        available: '1.4.0',
        current: '0.2.0-beta.2',
        published: medium('2025-01-31T12:00:00Z'),
        notes: 'Faster history import.',
        badge: true,
        required: {
          status: 'This update is required before you can continue.',
          minimum: '0.1.0',
          after: medium('2025-03-01T00:00:00Z'),
          reasons: ['The required-update deadline has passed.'],
        },
      },
    ],
    [
      'a blocked version with every reason, a blank entry and an unlisted code',
      release({
        forced: true,
        blocked: true,
        minimumSupportedVersion: null,
        mandatoryAfter: '  ',
        forcedReasons: [' below-minimum-version ', 'blocked-version', '  ', 'policy-change'],
      }),
      {
        available: '1.4.0',
        current: '0.2.0-beta.2',
        published: medium('2025-01-31T12:00:00Z'),
        notes: 'Faster history import.',
        badge: true,
        required: {
          status: 'This version needs the update before Quenbrastile can continue.',
          minimum: 'Not specified',
          after: null,
          reasons: [
            'Your current version is below the minimum supported version.',
            'Your current version is no longer supported.',
            'This release is required by the signed update policy.',
          ],
        },
      },
    ],
    [
      'a forced update without reasons',
      release({ forced: true, minimumSupportedVersion: '', forcedReasons: null }),
      {
        available: '1.4.0',
        current: '0.2.0-beta.2',
        published: medium('2025-01-31T12:00:00Z'),
        notes: 'Faster history import.',
        badge: true,
        required: {
          status: 'This update is required before you can continue.',
          minimum: 'Not specified',
          after: null,
          reasons: null,
        },
      },
    ],
  ])('%s', async (_name, update, expected) => {
    await start(record({ status: 'available', update }));
    expect(details()).toEqual(expected);
  });

  it('rebuilds the reasons when a later record has fewer', async () => {
    const bridge = await start(
      record({ status: 'available', update: release({ ...BLOCKED, forcedReasons: ['a', 'b'] }) }),
    );
    expect(byId('forced-reasons').children).toHaveLength(2);
    bridge.emit('update-status', record({ status: 'available', update: FORCED }));
    expect([...byId('forced-reasons').children].map((item) => item.textContent)).toEqual([
      'Your current version is below the minimum supported version.',
    ]);
    bridge.emit('update-status', record({ status: 'available', update: release() }));
    expect(byId('required-details').hidden).toBe(true);
    expect(byId('required-badge').hidden).toBe(true);
  });
});

describe('download progress', () => {
  function bar() {
    const element = byId('progress-bar');
    return {
      message: text('progress-message'),
      indeterminate: element.classList.contains('indeterminate'),
      width: byId('progress-fill').style.width,
      max: element.getAttribute('aria-valuemax'),
      now: element.getAttribute('aria-valuenow'),
      valueText: element.getAttribute('aria-valuetext'),
    };
  }

  it('moves from the sliding bar to a measured one as bytes arrive and caps it at 100 %', async () => {
    const bridge = await start(record({ status: 'installing', update: release() }));
    expect(byId('update-progress').hidden).toBe(false);
    expect(bar()).toEqual({
      message: 'Downloading update…',
      indeterminate: true,
      width: '',
      max: null,
      now: null,
      valueText: 'Downloading update. Progress amount is not available.',
    });

    bridge.emit(
      'update-status',
      record({ status: 'installing', update: release(), downloaded: 1_572_864 }),
    );
    expect(bar()).toMatchObject({ message: 'Downloading 1.5 MB…', indeterminate: true, max: null });

    bridge.emit(
      'update-status',
      record({ status: 'installing', update: release(), downloaded: 5_242_880, total: 10_485_760 }),
    );
    expect(bar()).toEqual({
      message: 'Downloading 5.0 MB of 10 MB (50%)',
      indeterminate: false,
      width: '50%',
      max: '10485760',
      now: '5242880',
      valueText: '50% downloaded',
    });

    bridge.emit(
      'update-status',
      record({
        status: 'installing',
        update: release(),
        downloaded: 11_000_000,
        total: 10_485_760,
      }),
    );
    expect(bar()).toMatchObject({ width: '100%', now: '10485760', valueText: '100% downloaded' });

    // A failure hides the progress and keeps the last amounts in the record only.
    bridge.emit(
      'update-status',
      record({
        status: 'failed',
        update: release(),
        canInstall: true,
        error: 'The update could not be installed. Please try again.',
        downloaded: 11_000_000,
        total: 10_485_760,
      }),
    );
    expect(byId('update-progress').hidden).toBe(true);
    expect(button('install-button')).toBe('Retry update (primary)');
  });
});

describe('focus', () => {
  it('lands on the install button once when an installable update first shows', async () => {
    const installable = record({ status: 'available', update: release(), canInstall: true });
    const bridge = await start(installable);
    await nextFrame();
    expect(document.activeElement?.id).toBe('install-button');

    // The same status again leaves the focus where the user put it.
    byId('check-button').focus();
    bridge.emit('update-status', installable);
    await nextFrame();
    expect(document.activeElement?.id).toBe('check-button');

    // After a busy phase the next status moves it again.
    bridge.emit('update-status', record({ status: 'checking', update: release() }));
    bridge.emit('update-status', installable);
    await nextFrame();
    expect(document.activeElement?.id).toBe('install-button');
  });

  it.each([
    ['up to date', record({ status: 'upToDate' })],
    ['an update that needs a new check', record({ status: 'available', update: release() })],
    ['a failed check', record({ status: 'failed' })],
  ])('lands on the check button for %s', async (_name, shown) => {
    await start(shown);
    await nextFrame();
    expect(document.activeElement?.id).toBe('check-button');
  });

  it('lands on "Retry update" after a failed installation', async () => {
    const bridge = await start(record({ status: 'installing', update: release() }));
    bridge.emit('update-status', record({ status: 'failed', update: release(), canInstall: true }));
    await nextFrame();
    expect(document.activeElement?.id).toBe('install-button');
  });
});

describe('automatic installation', () => {
  const installable = record({ status: 'available', update: FORCED, canInstall: true });

  it('starts 180 ms after an installable update is read, and only once', async () => {
    vi.useFakeTimers();
    const bridge = await start(installable);
    expect(AUTO_INSTALL_DELAY_MS).toBe(180);
    vi.advanceTimersByTime(179);
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toEqual([{}]);

    // Later offers of the same update do not start it again.
    bridge.emit('update-status', installable);
    bridge.emit('update-status', record({ status: 'checking', update: FORCED }));
    bridge.emit('update-status', installable);
    vi.advanceTimersByTime(1000);
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toHaveLength(1);
  });

  it('starts from an event when the first read offered nothing to install', async () => {
    vi.useFakeTimers();
    const bridge = await start(record({ status: 'checking' }));
    vi.advanceTimersByTime(500);
    bridge.emit('update-status', record({ status: 'available', update: release() }));
    vi.advanceTimersByTime(500);
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toHaveLength(0);
    bridge.emit(
      'update-status',
      record({ status: 'available', update: release(), canInstall: true }),
    );
    vi.advanceTimersByTime(180);
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toHaveLength(1);
  });

  it('does not start when the update is no longer installable by the time it fires', async () => {
    vi.useFakeTimers();
    const bridge = await start(installable);
    bridge.emit('update-status', record({ status: 'checking', update: FORCED }));
    vi.advanceTimersByTime(180);
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toHaveLength(0);
  });

  it('turns a refused installation into a failure the user can retry', async () => {
    vi.useFakeTimers();
    const bridge = await start(installable, {
      install_pending_update: () => {
        throw 'There is no update ready to install.';
      },
    });
    vi.advanceTimersByTime(180);
    await bridge.settle();
    expect(text('update-error')).toBe('The update could not be installed. Please try again.');
    expect(button('install-button')).toBe('Retry update (primary)');
    expect(bridge.argsOf('install_pending_update')).toHaveLength(1);

    fireEvent.click(byId('install-button'));
    await bridge.settle();
    expect(bridge.argsOf('install_pending_update')).toHaveLength(2);
  });
});

describe('commands', () => {
  it('shows the fixed sentence when the status cannot be read', async () => {
    await start(() => {
      throw 'The updater state could not be read.';
    });
    expect(text('update-error')).toBe('Quenbrastile could not read the current update status.');
    expect(text('update-heading')).toBe('Couldn’t check for updates');
  });

  it('treats an answer that is no status record as a failed read', async () => {
    await start(() => ({ status: 'maybe' }));
    expect(text('update-error')).toBe('Quenbrastile could not read the current update status.');
  });

  it('renders the record a check answers and sends one check for a double click', async () => {
    const checked = held();
    const bridge = await start(record(), { check_for_updates: () => checked.promise });
    fireEvent.click(byId('check-button'));
    fireEvent.click(byId('check-button'));
    await bridge.settle();
    expect(bridge.argsOf('check_for_updates')).toEqual([{}]);
    checked.resolve(record({ status: 'upToDate' }));
    await bridge.settle();
    expect(text('update-heading')).toBe('You’re up to date');
  });

  it('keeps an installable update installable when a check fails', async () => {
    const bridge = await start(
      record({ status: 'available', update: release(), canInstall: true }),
      {
        check_for_updates: () => {
          throw 'Quenbrastile could not check for updates. Please try again.';
        },
      },
    );
    fireEvent.click(byId('check-button'));
    await bridge.settle();
    expect(text('update-error')).toBe(
      'Quenbrastile could not check for updates. Please try again.',
    );
    expect(visibleState()).toMatchObject({
      heading: 'Couldn’t install update',
      install: 'Retry update (primary)',
      later: 'Later (secondary)',
    });
  });

  it('ignores the check button while busy', async () => {
    const bridge = await start(record({ status: 'installing', update: release() }));
    byId<HTMLButtonElement>('check-button').disabled = false;
    fireEvent.click(byId('check-button'));
    await bridge.settle();
    expect(bridge.argsOf('check_for_updates')).toHaveLength(0);
  });
});

describe('dismissal', () => {
  const optional = record({ status: 'available', update: release() });

  it.each([
    ['"Later"', () => fireEvent.click(byId('later-button'))],
    ['the close button', () => fireEvent.click(byId('close-button'))],
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
  ])('%s asks the native side to dismiss an optional update', async (_name, act) => {
    const bridge = await start(optional, { dismiss_update: () => null });
    act();
    await bridge.settle();
    expect(bridge.argsOf('dismiss_update')).toEqual([{}]);
  });

  it.each([
    ['a forced update', record({ status: 'available', update: FORCED, canInstall: true })],
    ['a running installation', record({ status: 'installing', update: release() })],
    ['a running check', record({ status: 'checking' })],
  ])(
    'Escape does nothing for %s, and its default action is still prevented',
    async (_name, shown) => {
      const bridge = await start(shown, { dismiss_update: () => null });
      const escape = new KeyboardEvent('keydown', {
        key: 'Escape',
        bubbles: true,
        cancelable: true,
      });
      document.dispatchEvent(escape);
      await bridge.settle();
      expect(escape.defaultPrevented).toBe(true);
      expect(bridge.argsOf('dismiss_update')).toHaveLength(0);
    },
  );

  it('keeps the window usable and says so when the dismissal is refused', async () => {
    const refused = held();
    const bridge = await start(optional, { dismiss_update: () => refused.promise });
    fireEvent.click(byId('later-button'));
    await bridge.settle();
    expect([button('later-button'), closeButton()]).toEqual([
      'Close (secondary, disabled)',
      'disabled',
    ]);
    refused.reject('The update window could not be closed.');
    await bridge.settle();
    expect(text('update-error')).toBe('The update window could not be closed. Please try again.');
    expect(byId('update-error').hidden).toBe(false);
    expect([button('later-button'), closeButton()]).toEqual(['Close (secondary)', 'shown']);
    expect(document.activeElement?.id).toBe('later-button');
  });
});

describe('browser preview', () => {
  it('explains itself, offers no working control and invokes nothing', async () => {
    const invoked: string[] = [];
    const record = (event: Event) => invoked.push(String((event as CustomEvent).detail));
    window.addEventListener(INVOKE_EVENT, record);
    try {
      loadMarkup();
      stop = startUpdatePage();
      await nextFrame();
      expect(visibleState()).toEqual({
        heading: 'Desktop updates',
        summary: 'This local page is a browser preview of the Quenbrastile update window.',
        status: `Update checks run from the installed ${OS} app.`,
        check: 'Available in the app (primary, disabled)',
        install: 'hidden',
        later: 'hidden',
        close: 'hidden',
      });
      expect(text('preview-notice')).toBe(
        'Browser preview — native update controls are unavailable here.',
      );
      expect(byId('preview-notice').hidden).toBe(false);
      for (const id of ['update-error', 'release-details', 'update-progress']) {
        expect(byId(id).hidden, id).toBe(true);
      }
      byId<HTMLButtonElement>('check-button').disabled = false;
      fireEvent.click(byId('check-button'));
      fireEvent.keyDown(document, { key: 'Escape' });
      expect(invoked).toEqual([]);
      expect(document.activeElement).toBe(document.body);
    } finally {
      window.removeEventListener(INVOKE_EVENT, record);
    }
  });
});
