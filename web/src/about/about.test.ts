/// <reference types="node" />
import { startAboutPage } from './about';
import { fireEvent, screen } from '@testing-library/dom';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { fillPlatformName } from '../../build/platform-name';
import { INVOKE_EVENT } from '../shared/bridge';
import { held, installFakeBridge } from '../shared/testing/fakeBridge';
import type { FakeBridge, FakeHandlers } from '../shared/testing/fakeBridge';

const MARKUP = readFileSync(resolve(import.meta.dirname, '../../about.html'), 'utf8');

const APP_INFO = {
  name: 'Quenbrastile',
  version: '0.2.0-beta.2',
  channel: 'Public Beta',
  websiteUrl: 'https://quenbrastile.example',
  privacyUrl: 'https://quenbrastile.example/privacy',
};

let stop: (() => void) | undefined;

afterEach(() => {
  stop?.();
  stop = undefined;
  document.body.innerHTML = '';
});

// The markup as the build writes it for the platform (the build's own by default).
function loadMarkup(platformName: string = __QB_SETTINGS__.platformName): void {
  const page = new DOMParser().parseFromString(fillPlatformName(MARKUP, platformName), 'text/html');
  document.title = page.title;
  document.documentElement.lang = page.documentElement.lang;
  document.body.innerHTML = page.body.innerHTML;
}

interface Release {
  version: string;
  forced?: boolean;
  blocked?: boolean;
  notes?: string | null;
}

function record(
  status: string,
  options: { update?: Release | null; canInstall?: boolean; error?: string | null } = {},
) {
  const update =
    options.update == null
      ? null
      : {
          currentVersion: '0.2.0-beta.2',
          pubDate: '2025-01-31T12:00:00Z',
          forcedReasons: [],
          minimumSupportedVersion: '0.0.0',
          mandatoryAfter: null,
          forced: false,
          blocked: false,
          notes: 'Faster history import.',
          ...options.update,
        };
  return {
    status,
    update,
    error: options.error ?? null,
    downloaded: 0,
    total: null,
    canInstall: options.canInstall ?? false,
  };
}

async function start(status: unknown, handlers: FakeHandlers = {}): Promise<FakeBridge> {
  loadMarkup();
  const bridge = installFakeBridge({
    get_app_info: () => APP_INFO,
    get_update_status: typeof status === 'function' ? (status as () => unknown) : () => status,
    ...handlers,
  });
  stop = startAboutPage();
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

function updatesPanel() {
  const check = byId<HTMLButtonElement>('check-button');
  return {
    status: text('about-update-status'),
    check: `${check.textContent?.trim()}${check.disabled ? ' (disabled)' : ''}`,
    error: byId('about-update-error').hidden ? null : text('about-update-error'),
    note: byId('available-update').hidden
      ? null
      : `${text('available-update-title')} | ${text('available-update-notes')}`,
  };
}

describe('about page markup', () => {
  it('has the document, landmarks and initial texts', () => {
    loadMarkup();
    expect(document.title).toBe('About Quenbrastile');
    expect(document.documentElement.lang).toBe('en');
    expect(screen.getByRole('main', { name: 'Your Arena, remembered.' }).className).toBe(
      'about-page',
    );
    const mark = document.querySelector('.about-brand img');
    expect([
      mark?.getAttribute('width'),
      mark?.getAttribute('height'),
      mark?.getAttribute('alt'),
    ]).toEqual(['54', '54', '']);
    expect(document.querySelector('.about-eyebrow')?.textContent).toBe('Quenbrastile');
    expect(document.querySelector('.about-platform')?.textContent).toBe(
      `${__QB_SETTINGS__.platformName} desktop`,
    );
    expect(document.querySelector('.about-intro')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      'Quenbrastile keeps your League of Legends Arena history, champion journeys, and match details close at hand.',
    );
    const details = [...document.querySelectorAll('.about-details > div')].map((row) => [
      row.querySelector('dt')?.textContent,
      row.querySelector('dd')?.id,
      row.querySelector('dd')?.textContent,
    ]);
    expect(details).toEqual([
      ['Version', 'app-version', 'Loading…'],
      ['Desktop app', 'app-name', 'Quenbrastile'],
      ['Update channel', 'update-channel', 'Stable'],
    ]);
    expect(screen.getByRole('region', { name: 'Desktop updates' })).toBeTruthy();
    const status = byId('about-update-status');
    expect([
      status.getAttribute('role'),
      status.getAttribute('aria-live'),
      status.getAttribute('aria-atomic'),
    ]).toEqual(['status', 'polite', 'true']);
    expect(text('about-update-status')).toBe('Loading update status…');
    expect(byId<HTMLButtonElement>('check-button').disabled).toBe(true);
    expect(byId('preview-notice').getAttribute('role')).toBe('status');
    expect(byId('about-update-error').getAttribute('role')).toBe('alert');
    for (const id of ['preview-notice', 'about-update-error', 'available-update']) {
      expect(byId(id).hidden, id).toBe(true);
    }
    const nav = screen.getByRole('navigation', { name: 'Quenbrastile links' });
    const links = [...nav.querySelectorAll('a')].map((a) => ({
      id: a.id,
      name: a.firstChild?.textContent?.trim(),
      arrowHidden: a.querySelector('span')?.getAttribute('aria-hidden'),
      arrow: a.querySelector('span')?.textContent,
      target: a.target,
      rel: a.rel,
    }));
    expect(links).toEqual([
      {
        id: 'website-link',
        name: 'Website',
        arrowHidden: 'true',
        arrow: '↗',
        target: '_blank',
        rel: 'noopener noreferrer',
      },
      {
        id: 'privacy-link',
        name: 'Privacy',
        arrowHidden: 'true',
        arrow: '↗',
        target: '_blank',
        rel: 'noopener noreferrer',
      },
    ]);
    expect(screen.getByRole('link', { name: 'Website' })).toBe(byId('website-link'));
  });

  it('stops with the id of a missing element', () => {
    loadMarkup();
    byId('available-update-notes').remove();
    installFakeBridge();
    expect(() => startAboutPage()).toThrow('Missing About UI element: available-update-notes');
  });
});

describe('app details', () => {
  it('shows the app info and points the links at the website', async () => {
    await start(record('idle'));
    expect([text('app-version'), text('app-name'), text('update-channel')]).toEqual([
      '0.2.0-beta.2',
      'Quenbrastile',
      'Public Beta',
    ]);
    expect(byId<HTMLAnchorElement>('website-link').href).toBe('https://quenbrastile.example/');
    expect(byId<HTMLAnchorElement>('privacy-link').href).toBe(
      'https://quenbrastile.example/privacy',
    );
  });

  it('names the stable channel "Stable"', async () => {
    await start(record('idle'), { get_app_info: () => ({ ...APP_INFO, channel: 'stable' }) });
    expect(text('update-channel')).toBe('Stable');
  });

  it.each([
    [
      'a refusal',
      () => Promise.reject('This action is available only from a trusted local window.'),
    ],
    ['an answer of the wrong shape', () => ({ name: 'Quenbrastile' })],
  ])('changes only the version, to "Unavailable", after %s', async (_name, handler) => {
    await start(record('idle'), { get_app_info: handler });
    expect([text('app-version'), text('app-name'), text('update-channel')]).toEqual([
      'Unavailable',
      'Quenbrastile',
      'Stable',
    ]);
    expect(byId('website-link').getAttribute('href')).toBe('__QB_WEBSITE_URL__');
    expect(text('about-update-status')).toBe('Check for the latest signed desktop release.');
  });
});

describe('update status', () => {
  const optional = { version: '1.4.0' };
  const forced = { version: '1.4.0', forced: true };
  const blocked = { version: '1.4.0', forced: true, blocked: true };
  const READY = 'The update window is ready when you are.';

  it.each([
    [
      'idle',
      record('idle'),
      {
        status: 'Check for the latest signed desktop release.',
        check: 'Check for updates',
        error: null,
        note: null,
      },
    ],
    [
      'checking',
      record('checking'),
      {
        status: 'Checking for the latest signed desktop release…',
        check: 'Checking… (disabled)',
        error: null,
        note: null,
      },
    ],
    [
      'available and installable',
      record('available', { update: optional, canInstall: true }),
      {
        status: 'An update is ready in the update window.',
        check: 'Check for updates',
        error: null,
        note: `Update 1.4.0 is ready | Faster history import. ${READY}`,
      },
    ],
    [
      'a forced update, installable, with blank notes',
      record('available', { update: { ...forced, notes: '  \n ' }, canInstall: true }),
      {
        status: 'A required update is ready in the update window.',
        check: 'Check for updates',
        error: null,
        note: `Required update 1.4.0 is ready | ${READY}`,
      },
    ],
    [
      'a blocked version, installable',
      record('available', { update: blocked, canInstall: true }),
      {
        status: 'A required update is ready in the update window.',
        check: 'Check for updates',
        error: null,
        note: `Required update 1.4.0 is needed to continue | Faster history import. ${READY}`,
      },
    ],
    [
      'an update that needs a new check',
      record('available', { update: optional }),
      {
        status: 'Reconnect and check again to refresh the installer securely.',
        check: 'Check for updates',
        error: null,
        note: 'Update 1.4.0 is ready | Reconnect and check again to retrieve the installer securely.',
      },
    ],
    [
      'a remembered forced update',
      record('available', { update: forced }),
      {
        status: 'Reconnect and check again to refresh the installer securely.',
        check: 'Check for updates',
        error: null,
        note: 'Required update 1.4.0 is ready | This signed requirement is saved locally. Reconnect and check again to retrieve the installer securely.',
      },
    ],
    [
      'up to date, with an update still in the record',
      record('upToDate', { update: optional }),
      {
        status: 'You’re on the newest available desktop version.',
        check: 'Check for updates',
        error: null,
        note: null,
      },
    ],
    [
      'installing',
      record('installing', { update: optional }),
      {
        status: 'An update is downloading in the update window.',
        check: 'Check for updates (disabled)',
        error: null,
        note: 'Updating to 1.4.0 | The update window is downloading the signed update. Keep Quenbrastile open.',
      },
    ],
    [
      'installing a forced update',
      record('installing', { update: forced }),
      {
        status: 'An update is downloading in the update window.',
        check: 'Check for updates (disabled)',
        error: null,
        note: 'Installing required update 1.4.0 | The update window is downloading the signed update. Keep Quenbrastile open.',
      },
    ],
    [
      'failed with a forced installable update',
      record('failed', {
        update: forced,
        canInstall: true,
        error: 'The update could not be installed. Please try again.',
      }),
      {
        status: 'The update window can retry the required update.',
        check: 'Check for updates',
        error: 'The update could not be installed. Please try again.',
        note: `Required update 1.4.0 is ready | Faster history import. ${READY}`,
      },
    ],
    [
      'failed with a remembered forced update',
      record('failed', { update: forced }),
      {
        status: 'The required update is remembered. Reconnect and retry the check.',
        check: 'Check for updates',
        error: null,
        note: 'Required update 1.4.0 is ready | This signed requirement is saved locally. Reconnect and check again to retrieve the installer securely.',
      },
    ],
    [
      'failed with an installable update',
      record('failed', { update: optional, canInstall: true }),
      {
        status: 'The update window can retry the installation.',
        check: 'Check for updates',
        error: null,
        note: `Update 1.4.0 is ready | Faster history import. ${READY}`,
      },
    ],
    [
      'failed with an update that needs a new check',
      record('failed', { update: optional }),
      {
        status: 'Reconnect and retry the update check.',
        check: 'Check for updates',
        error: null,
        note: 'Update 1.4.0 is ready | Reconnect and check again to retrieve the installer securely.',
      },
    ],
    [
      'failed without an update',
      record('failed', { error: 'Quenbrastile could not check for updates. Please try again.' }),
      {
        status: 'Quenbrastile could not check for updates right now.',
        check: 'Check for updates',
        error: 'Quenbrastile could not check for updates. Please try again.',
        note: null,
      },
    ],
  ])('%s', async (_name, shown, expected) => {
    await start(shown);
    expect(updatesPanel()).toEqual(expected);
  });

  it('follows the events the Update window causes', async () => {
    const bridge = await start(record('available', { update: optional, canInstall: true }));
    bridge.emit('update-status', record('installing', { update: optional }));
    expect(updatesPanel().status).toBe('An update is downloading in the update window.');
    bridge.emit('update-status', { status: 'unknown' });
    expect(updatesPanel().status).toBe('An update is downloading in the update window.');
    bridge.emit('update-status', record('failed', { update: optional, canInstall: true }));
    expect(updatesPanel().status).toBe('The update window can retry the installation.');
  });

  it('shows the fixed sentence when the status cannot be read', async () => {
    await start(() => Promise.reject('The updater state could not be read.'));
    expect(updatesPanel()).toEqual({
      status: 'Quenbrastile could not check for updates right now.',
      check: 'Check for updates',
      error: 'Quenbrastile could not read the current update status.',
      note: null,
    });
  });
});

describe('check button', () => {
  it('renders the record a check answers and sends one check for a double click', async () => {
    const checked = held();
    const bridge = await start(record('idle'), { check_for_updates: () => checked.promise });
    fireEvent.click(byId('check-button'));
    fireEvent.click(byId('check-button'));
    await bridge.settle();
    expect(bridge.argsOf('check_for_updates')).toEqual([{}]);
    checked.resolve(record('upToDate'));
    await bridge.settle();
    expect(updatesPanel().status).toBe('You’re on the newest available desktop version.');
  });

  it('keeps the update on offer when a check fails', async () => {
    const bridge = await start(
      record('available', { update: { version: '1.4.0' }, canInstall: true }),
      {
        check_for_updates: () => Promise.reject('An update check is already in progress.'),
      },
    );
    fireEvent.click(byId('check-button'));
    await bridge.settle();
    expect(updatesPanel()).toEqual({
      status: 'The update window can retry the installation.',
      check: 'Check for updates',
      error: 'Quenbrastile could not check for updates. Please try again.',
      note: 'Update 1.4.0 is ready | Faster history import. The update window is ready when you are.',
    });
  });

  it('is ignored while an installation runs', async () => {
    const bridge = await start(record('installing', { update: { version: '1.4.0' } }));
    byId<HTMLButtonElement>('check-button').disabled = false;
    fireEvent.click(byId('check-button'));
    await bridge.settle();
    expect(bridge.argsOf('check_for_updates')).toHaveLength(0);
  });
});

describe('platform name', () => {
  // A Linux build names Linux; a Windows build keeps its texts exactly.
  it.each([
    ['Linux', 'Linux desktop', 'Update checks are available in the installed Linux app.'],
    ['Windows', 'Windows desktop', 'Update checks are available in the installed Windows app.'],
  ])('names %s in the eyebrow and the preview status', (platformName, eyebrow, status) => {
    loadMarkup(platformName);
    stop = startAboutPage(platformName);
    expect(document.querySelector('.about-platform')?.textContent).toBe(eyebrow);
    expect(updatesPanel().status).toBe(status);
    expect(document.body.innerHTML).not.toContain('%PLATFORM_NAME%');
  });
});

describe('browser preview', () => {
  it('explains itself, keeps the button disabled and invokes nothing', () => {
    const invoked: unknown[] = [];
    const listen = (event: Event) => invoked.push((event as CustomEvent).detail);
    window.addEventListener(INVOKE_EVENT, listen);
    try {
      loadMarkup();
      stop = startAboutPage();
      expect(text('app-version')).toBe('Browser preview');
      expect(updatesPanel()).toEqual({
        status: `Update checks are available in the installed ${__QB_SETTINGS__.platformName} app.`,
        check: 'Check for updates (disabled)',
        error: null,
        note: null,
      });
      expect(byId('preview-notice').hidden).toBe(false);
      expect(text('preview-notice')).toBe(
        'Browser preview — native app details and update checks are unavailable here.',
      );
      byId<HTMLButtonElement>('check-button').disabled = false;
      fireEvent.click(byId('check-button'));
      expect(invoked).toEqual([]);
    } finally {
      window.removeEventListener(INVOKE_EVENT, listen);
    }
  });
});
