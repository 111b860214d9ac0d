// The content security policies of the pages. The native side sends the production form as a
// response header with every HTML page; each page also carries its own, stricter policy in a
// meta element, and the web view enforces both. Both forms are built here from the same build
// settings so that the differences between them are the intended ones and nothing else.
import type { BuildSettings } from './settings';

export type PageName = 'startup' | 'client' | 'about' | 'update';

export const PAGES: readonly PageName[] = ['startup', 'client', 'about', 'update'];

export const PAGE_FILES: Readonly<Record<PageName, string>> = {
  startup: 'index.html',
  client: 'client.html',
  about: 'about.html',
  update: 'update.html',
};

// Directive names in the order in which they are written. The order carries no meaning for the
// web view, but a fixed one keeps the generated pages stable and easy to compare.
export const DIRECTIVE_ORDER = [
  'default-src',
  'base-uri',
  'object-src',
  'frame-src',
  'frame-ancestors',
  'form-action',
  'script-src',
  'style-src',
  'img-src',
  'connect-src',
] as const;

export type DirectiveName = (typeof DIRECTIVE_ORDER)[number];

// A policy as an ordered list of directives. A directive that a policy does not declare is
// absent, not empty: an empty source list would mean 'none'.
export type Policy = ReadonlyArray<readonly [DirectiveName, readonly string[]]>;

function build(sources: Partial<Record<DirectiveName, readonly string[]>>): Policy {
  return DIRECTIVE_ORDER.flatMap((name) => {
    const list = sources[name];
    return list === undefined ? [] : [[name, list] as const];
  });
}

function imageSources(settings: BuildSettings): string[] {
  const { gameData, community, stats, web } = settings.imageOrigins;
  return ["'self'", 'data:', gameData, community, stats, web];
}

// The development server's WebSocket origin: same host and port as the server, scheme "ws".
export function devServerWebSocketOrigin(settings: BuildSettings): string {
  const url = new URL(settings.devServerOrigin);
  return `ws://${url.host}`;
}

// The production form of the header policy, without the script hashes that the native side
// appends to script-src once the scripts exist.
export function headerPolicy(settings: BuildSettings): Policy {
  return build({
    'default-src': ["'self'"],
    'base-uri': ["'none'"],
    'object-src': ["'none'"],
    'frame-src': ["'none'"],
    'frame-ancestors': ["'none'"],
    'form-action': ["'none'"],
    'script-src': ["'self'"],
    'style-src': ["'self'", "'unsafe-inline'"],
    'img-src': imageSources(settings),
    'connect-src': [
      "'self'",
      'ipc:',
      settings.ipcOrigin,
      settings.realtimeWs,
      settings.realtimeRest,
    ],
  });
}

// The policy a page declares in its own meta element. Every page lists the development server's
// WebSocket origin so that the same built pages work when a development build loads them from
// the development server; the header policy never allows it, so in production it is inert.
export function pagePolicy(settings: BuildSettings, page: PageName): Policy {
  const devSocket = devServerWebSocketOrigin(settings);
  const common = {
    'default-src': ["'self'"],
    'base-uri': ["'none'"],
    'object-src': ["'none'"],
    'frame-src': ["'none'"],
    'form-action': ["'none'"],
    'script-src': ["'self'"],
  };
  if (page === 'client') {
    // A meta element cannot declare frame-ancestors, so the workspace leaves it to the header.
    return build({
      ...common,
      'style-src': ["'self'", "'unsafe-inline'"],
      'img-src': imageSources(settings),
      'connect-src': [
        "'self'",
        'ipc:',
        settings.ipcOrigin,
        devSocket,
        settings.realtimeWs,
        settings.realtimeRest,
      ],
    });
  }
  return build({
    ...common,
    // The startup and update pages declare frame-ancestors even though a meta element cannot
    // enforce it; the About page leaves it out.
    ...(page === 'about' ? {} : { 'frame-ancestors': ["'none'"] }),
    'style-src': ["'self'"],
    'img-src': ["'self'", 'data:'],
    'connect-src': ["'self'", 'ipc:', settings.ipcOrigin, devSocket],
  });
}

export function pagePolicies(settings: BuildSettings): Record<PageName, Policy> {
  return {
    startup: pagePolicy(settings, 'startup'),
    client: pagePolicy(settings, 'client'),
    about: pagePolicy(settings, 'about'),
    update: pagePolicy(settings, 'update'),
  };
}

// Name and sources separated by single spaces, directives by a semicolon and a space.
export function serializePolicy(policy: Policy): string {
  return policy.map(([name, sources]) => [name, ...sources].join(' ')).join('; ');
}
