/// <reference types="node" />
import { startStartupPage } from './startup';
import { fireEvent, screen } from '@testing-library/dom';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { fillPlatformName } from '../../build/platform-name';
import { held, installFakeBridge } from '../shared/testing/fakeBridge';

const MARKUP = readFileSync(resolve(import.meta.dirname, '../../index.html'), 'utf8');
const CHECKING = 'Checking for updates…';
const OFFLINE = 'Quenbrastile could not open the workspace. Please try again.';
const UP_TO_DATE = 'Quenbrastile is up to date. Opening…';
const WEBSITE_FAILED = 'The website could not be opened. Please try again.';

let stop: (() => void) | undefined;

// Puts the startup page's own markup into the document, so the tests also catch a page whose
// ids or texts drift from what the script expects.
function loadMarkup(platformName: string = __QB_SETTINGS__.platformName): void {
  const page = new DOMParser().parseFromString(fillPlatformName(MARKUP, platformName), 'text/html');
  document.documentElement.lang = page.documentElement.lang;
  document.body.innerHTML = page.body.innerHTML;
}

function start(): void {
  loadMarkup();
  stop = startStartupPage();
}

afterEach(() => {
  stop?.();
  stop = undefined;
  document.body.innerHTML = '';
});

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

function page() {
  const status = screen.getByRole('status');
  const retry = document.getElementById('retry-button') as HTMLButtonElement;
  return {
    status,
    retry,
    website: screen.getByRole('button', { name: 'Open website' }),
    // Everything the attempt logic changes, in one comparable record.
    state: () => ({
      state: status.dataset['state'],
      text: status.textContent?.trim(),
      retryDisabled: retry.disabled,
      loading: retry.dataset['loading'],
      label: document.getElementById('retry-label')?.textContent,
    }),
  };
}

const CONNECTING_STATE = {
  state: 'connecting',
  text: CHECKING,
  retryDisabled: true,
  loading: 'true',
  label: 'Opening…',
};

const OFFLINE_STATE = {
  state: 'offline',
  text: OFFLINE,
  retryDisabled: false,
  loading: 'false',
  label: 'Retry',
};

describe('startup page markup', () => {
  it('names its landmark, brand, status and action group', () => {
    loadMarkup();
    expect(document.documentElement.lang).toBe('en');
    expect(screen.getByRole('main', { name: 'Your Arena workspace' })).toHaveProperty(
      'className',
      'startup-shell',
    );
    expect(screen.getByRole('img', { name: 'Quenbrastile' }).className).toBe('brand');
    expect(screen.getByRole('heading', { level: 1 }).id).toBe('startup-title');
    const status = screen.getByRole('status');
    expect([
      status.id,
      status.getAttribute('aria-live'),
      status.getAttribute('aria-atomic'),
    ]).toEqual(['startup-status', 'polite', 'true']);
    expect(
      screen.getByRole('group', { name: 'Connection actions' }).querySelectorAll('button'),
    ).toHaveLength(2);
    expect(document.querySelector('.horizon')?.getAttribute('aria-hidden')).toBe('true');
    expect(document.querySelector('.spinner')?.getAttribute('aria-hidden')).toBe('true');
    expect(document.querySelector('.privacy-note')?.textContent?.trim()).toBe(
      'Your workspace opens on this device. Live Arena data needs an internet connection.',
    );
  });
});

describe('startup attempt', () => {
  it('runs one attempt at load and moves focus to Open website on the next frame', async () => {
    const reply = held();
    const bridge = installFakeBridge({ retry_connection: () => reply.promise });
    start();
    const { state, website } = page();
    expect(state()).toEqual(CONNECTING_STATE);
    await bridge.settle();
    expect(bridge.calls).toEqual([{ cmd: 'retry_connection', args: {} }]);
    await nextFrame();
    expect(document.activeElement).toBe(website);
  });

  it('keeps the button disabled and loading after success, whatever happens next', async () => {
    const bridge = installFakeBridge({ retry_connection: () => null });
    start();
    await bridge.settle();
    const { state, retry } = page();
    expect(state()).toEqual({ ...CONNECTING_STATE, text: UP_TO_DATE });
    fireEvent.click(retry);
    window.dispatchEvent(new Event('online'));
    await bridge.settle();
    expect(state()).toEqual({ ...CONNECTING_STATE, text: UP_TO_DATE });
    expect(bridge.argsOf('retry_connection')).toHaveLength(1);
  });

  it.each([
    ['the shell refuses', true],
    ['the page runs outside the shell', false],
  ])('shows the offline state with focus on Retry when %s', async (_name, shell) => {
    if (shell) {
      installFakeBridge({
        retry_connection: () => Promise.reject('Quenbrastile could not reach the update service.'),
      });
    }
    start();
    const { state, retry } = page();
    await nextFrame();
    await nextFrame();
    expect(state()).toEqual(OFFLINE_STATE);
    expect(document.activeElement).toBe(retry);
  });

  it('starts a new attempt from the Retry button', async () => {
    const bridge = installFakeBridge({ retry_connection: () => Promise.reject('Offline.') });
    start();
    await bridge.settle();
    const { state, retry, website } = page();
    bridge.handle('retry_connection', () => held().promise);
    fireEvent.click(retry);
    expect(state()).toEqual(CONNECTING_STATE);
    await nextFrame();
    expect(document.activeElement).toBe(website);
    expect(bridge.argsOf('retry_connection')).toHaveLength(2);
  });

  it('starts one attempt for two online events while offline', async () => {
    const bridge = installFakeBridge({ retry_connection: () => Promise.reject('Offline.') });
    start();
    await bridge.settle();
    expect(page().state()).toEqual(OFFLINE_STATE);
    bridge.handle('retry_connection', () => held().promise);
    window.dispatchEvent(new Event('online'));
    window.dispatchEvent(new Event('online'));
    await bridge.settle();
    expect(bridge.argsOf('retry_connection')).toHaveLength(2);
    expect(page().state()).toEqual(CONNECTING_STATE);
  });

  it('ignores an online event while connecting', async () => {
    const bridge = installFakeBridge({ retry_connection: () => held().promise });
    start();
    window.dispatchEvent(new Event('online'));
    await bridge.settle();
    expect(bridge.argsOf('retry_connection')).toHaveLength(1);
    expect(page().state()).toEqual(CONNECTING_STATE);
  });
});

describe('open website', () => {
  it('opens the website and re-enables its button', async () => {
    const bridge = installFakeBridge({
      retry_connection: () => held().promise,
      open_website: () => null,
    });
    start();
    const { website, state } = page();
    fireEvent.click(website);
    expect(website).toHaveProperty('disabled', true);
    await bridge.settle();
    expect(website).toHaveProperty('disabled', false);
    expect(bridge.argsOf('open_website')).toEqual([{}]);
    expect(state()).toEqual(CONNECTING_STATE);
  });

  it('reports a failure on the status line only while an attempt goes on', async () => {
    const attempt = held();
    const bridge = installFakeBridge({
      retry_connection: () => attempt.promise,
      open_website: () => Promise.reject('The website could not be opened.'),
    });
    start();
    const { website, state } = page();
    fireEvent.click(website);
    await bridge.settle();
    expect(website).toHaveProperty('disabled', false);
    expect(state()).toEqual({ ...CONNECTING_STATE, state: 'offline', text: WEBSITE_FAILED });
    // The status now reads offline, yet the attempt in flight still blocks a second one.
    window.dispatchEvent(new Event('online'));
    await bridge.settle();
    expect(bridge.argsOf('retry_connection')).toHaveLength(1);
    attempt.resolve(null);
    await bridge.settle();
    expect(state()).toMatchObject({ text: UP_TO_DATE, retryDisabled: true, label: 'Opening…' });
  });
});

describe('startup interface check', () => {
  it.each(['#startup-status', '#retry-button', '#retry-label', '#open-website-button'])(
    'stops with an error naming %s when it is missing',
    (selector) => {
      const bridge = installFakeBridge({ retry_connection: () => null });
      loadMarkup();
      document.querySelector(selector)?.remove();
      expect(() => startStartupPage()).toThrow(
        new Error(`The startup interface is missing ${selector}.`),
      );
      expect(bridge.calls).toEqual([]);
    },
  );
});

describe('platform name', () => {
  // A Linux build names Linux; a Windows build keeps its text exactly.
  it.each([
    ['Linux', 'Linux desktop'],
    ['Windows', 'Windows desktop'],
  ])('the eyebrow of a %s build', (platformName, eyebrow) => {
    loadMarkup(platformName);
    expect(document.querySelector('.eyebrow')?.textContent).toBe(eyebrow);
    expect(document.body.innerHTML).not.toContain('%PLATFORM_NAME%');
  });
});
