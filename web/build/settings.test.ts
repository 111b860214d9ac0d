// @vitest-environment node
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { rawSettings } from './fixtures';
import { loadSettings, pageSettings, parseSettings } from './settings';

describe('build settings', () => {
  it.each([
    ['a path', 'QB_IMAGE_HOST_STATS', 'https://stats.test/images'],
    ['a trailing slash on an image host', 'QB_IMAGE_HOST_WEB', 'https://web.test/'],
    ['the wrong scheme', 'QB_REALTIME_WS', 'https://realtime.test'],
    ['an insecure image host', 'QB_IMAGE_HOST_GAME_DATA', 'http://game-data.test'],
    ['an upper-case host', 'QB_REALTIME_REST', 'https://Realtime-Rest.test'],
    ['a default port spelled out', 'QB_IMAGE_HOST_COMMUNITY', 'https://community.test:443'],
    ['a query', 'QB_DEV_SERVER_ORIGIN', 'http://127.0.0.1:5199?x=1'],
    ['no value', 'QB_REALTIME_REST', undefined],
    ['a non-string value', 'QB_IMAGE_HOST_WEB', 42],
    ['an empty IPC origin', 'ipcOrigin', ''],
    ['an unknown platform name', 'platformName', 'macOS'],
  ])('refuses %s', (_case, key, value) => {
    expect(() => parseSettings(rawSettings({ [key]: value }))).toThrow(key);
  });

  it('drops a trailing slash from the service origin, which is also the website address', () => {
    const settings = parseSettings(rawSettings({ QB_SERVICE_ORIGIN: 'https://service.test/' }));
    expect(pageSettings(settings).websiteUrl).toBe('https://service.test');
  });

  it('uses the default IPC origin and version when the file leaves them out', () => {
    const settings = parseSettings(rawSettings({ ipcOrigin: undefined }));
    expect(settings.ipcOrigin).toBe('http://ipc.localhost');
    expect(settings.version).toBe('0.2.0-beta.2');
  });

  it('hands the pages the host names of the image origins once each', () => {
    const settings = parseSettings(
      rawSettings({
        QB_IMAGE_HOST_GAME_DATA: 'https://127.0.0.1:47831',
        QB_IMAGE_HOST_COMMUNITY: 'https://127.0.0.1:47831',
        QB_IMAGE_HOST_STATS: 'https://cdn.stats.test',
      }),
    );
    expect(pageSettings(settings)).toEqual({
      version: '0.2.0-beta.2',
      websiteUrl: 'https://service.test',
      imageHosts: ['127.0.0.1', 'cdn.stats.test', 'web.test'],
      realtime: { ws: 'wss://realtime.test', rest: 'https://realtime-rest.test' },
      platformName: settings.platformName,
    });
    expect(parseSettings(rawSettings({ platformName: 'Windows' })).platformName).toBe('Windows');
  });

  it('reads the file named by QUENBRASTILE_SETTINGS, else the repository defaults', () => {
    const dir = mkdtempSync(join(tmpdir(), 'qb-settings-'));
    const path = join(dir, 'settings.json');
    writeFileSync(path, JSON.stringify(rawSettings({ version: '9.9.9' })));
    expect(loadSettings({ QUENBRASTILE_SETTINGS: path }).version).toBe('9.9.9');
    expect(loadSettings({}).serviceOrigin).toMatch(/^https:\/\//);
  });

  it('names the file when it is not JSON', () => {
    const dir = mkdtempSync(join(tmpdir(), 'qb-settings-'));
    const path = join(dir, 'settings.json');
    writeFileSync(path, '{"QB_SERVICE_ORIGIN": ');
    expect(() => loadSettings({ QUENBRASTILE_SETTINGS: path })).toThrow(path);
  });
});
