// Reads the build settings file that CMake generates (or the repository's production defaults
// when the page build runs on its own) and checks the values the pages and their content
// policies depend on. A malformed value stops the build here instead of producing a policy that
// silently differs from the one the native side sends.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export interface BuildSettings {
  serviceOrigin: string;
  imageOrigins: {
    gameData: string;
    community: string;
    stats: string;
    web: string;
  };
  realtimeWs: string;
  realtimeRest: string;
  devServerOrigin: string;
  ipcOrigin: string;
  version: string;
  // The operating system's name in the pages' texts ("Linux" or "Windows").
  platformName: PlatformName;
}

export const PLATFORM_NAMES = ['Linux', 'Windows'] as const;
export type PlatformName = (typeof PLATFORM_NAMES)[number];

// The build writes the name for the platform it targets; a page build on its own (no settings
// file from CMake) names the platform it runs on.
export function defaultPlatformName(): PlatformName {
  return process.platform === 'win32' ? 'Windows' : 'Linux';
}

function platformName(value: unknown): PlatformName {
  if (value === undefined) return defaultPlatformName();
  const known = PLATFORM_NAMES.find((name) => name === value);
  if (known === undefined) {
    throw new Error(`Build setting platformName must be one of ${PLATFORM_NAMES.join(', ')}.`);
  }
  return known;
}

export const DEFAULT_IPC_ORIGIN = 'http://ipc.localhost';
export const DEFAULT_VERSION = '0.2.0-beta.2';

export const DEFAULT_SETTINGS_PATH = fileURLToPath(
  new URL('../../config/defaults.json', import.meta.url),
);

// The value must already be exactly an origin of the given scheme (no path, query, user
// information or default port spelled out), because the native side copies the same text into
// its header policy and the two must match byte for byte.
function origin(key: string, value: unknown, scheme: string): string {
  if (typeof value !== 'string' || value === '') {
    throw new Error(`Build setting ${key} is missing.`);
  }
  let parsed: URL;
  try {
    parsed = new URL(value);
  } catch {
    throw new Error(`Build setting ${key} is not a URL: "${value}".`);
  }
  if (parsed.protocol !== `${scheme}:` || parsed.origin !== value) {
    throw new Error(`Build setting ${key} must be a ${scheme} origin without a path: "${value}".`);
  }
  return value;
}

function optionalText(key: string, value: unknown, fallback: string): string {
  if (value === undefined) return fallback;
  if (typeof value !== 'string' || value === '') {
    throw new Error(`Build setting ${key} must be a non-empty string.`);
  }
  return value;
}

export function parseSettings(raw: unknown): BuildSettings {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) {
    throw new Error('The build settings file must hold a JSON object.');
  }
  const record = raw as Record<string, unknown>;
  // The service origin doubles as the website address, which is written without a trailing
  // slash; tolerate one in the setting and drop it.
  const service = record['QB_SERVICE_ORIGIN'];
  const serviceOrigin = origin(
    'QB_SERVICE_ORIGIN',
    typeof service === 'string' ? service.replace(/\/$/, '') : service,
    'https',
  );
  const setting = (key: string, scheme: string) => origin(key, record[key], scheme);
  return {
    serviceOrigin,
    imageOrigins: {
      gameData: setting('QB_IMAGE_HOST_GAME_DATA', 'https'),
      community: setting('QB_IMAGE_HOST_COMMUNITY', 'https'),
      stats: setting('QB_IMAGE_HOST_STATS', 'https'),
      web: setting('QB_IMAGE_HOST_WEB', 'https'),
    },
    realtimeWs: setting('QB_REALTIME_WS', 'wss'),
    realtimeRest: setting('QB_REALTIME_REST', 'https'),
    devServerOrigin: setting('QB_DEV_SERVER_ORIGIN', 'http'),
    ipcOrigin: origin(
      'ipcOrigin',
      optionalText('ipcOrigin', record['ipcOrigin'], DEFAULT_IPC_ORIGIN),
      'http',
    ),
    version: optionalText('version', record['version'], DEFAULT_VERSION),
    platformName: platformName(record['platformName']),
  };
}

export function loadSettings(env: NodeJS.ProcessEnv = process.env): BuildSettings {
  const path = env['QUENBRASTILE_SETTINGS'] || DEFAULT_SETTINGS_PATH;
  let text: string;
  try {
    text = readFileSync(path, 'utf8');
  } catch (error) {
    throw new Error(`Cannot read the build settings file ${path}: ${String(error)}`);
  }
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (error) {
    throw new Error(`The build settings file ${path} is not valid JSON: ${String(error)}`);
  }
  return parseSettings(raw);
}

// What the page scripts may know about the build settings; handed to them through Vite's
// define as __QB_SETTINGS__.
export interface PageSettings {
  version: string;
  websiteUrl: string;
  imageHosts: string[];
  realtime: { ws: string; rest: string };
  platformName: PlatformName;
}

export function pageSettings(settings: BuildSettings): PageSettings {
  const hostnames = Object.values(settings.imageOrigins).map((value) => new URL(value).hostname);
  return {
    version: settings.version,
    websiteUrl: settings.serviceOrigin,
    imageHosts: [...new Set(hostnames)],
    realtime: { ws: settings.realtimeWs, rest: settings.realtimeRest },
    platformName: settings.platformName,
  };
}
