// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  PAGES,
  devServerWebSocketOrigin,
  headerPolicy,
  pagePolicies,
  serializePolicy,
} from './policy';
import type { Policy } from './policy';
import { rawSettings } from './fixtures';
import { parseSettings } from './settings';

const settings = parseSettings(rawSettings());

const IMAGES =
  "img-src 'self' data: https://game-data.test https://community.test https://stats.test https://web.test";
const FIXED = "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'";

function asMap(policy: Policy): Map<string, readonly string[]> {
  return new Map(policy.map(([name, sources]) => [name, sources]));
}

describe('content policies', () => {
  it('writes the production header form with every directive in the fixed order', () => {
    expect(serializePolicy(headerPolicy(settings))).toBe(
      `${FIXED}; frame-ancestors 'none'; form-action 'none'; script-src 'self'; ` +
        `style-src 'self' 'unsafe-inline'; ${IMAGES}; ` +
        "connect-src 'self' ipc: http://ipc.test wss://realtime.test https://realtime-rest.test",
    );
  });

  it.each([
    [
      'startup',
      `${FIXED}; frame-ancestors 'none'; form-action 'none'; script-src 'self'; style-src 'self'; ` +
        "img-src 'self' data:; connect-src 'self' ipc: http://ipc.test ws://127.0.0.1:5199",
    ],
    [
      'update',
      `${FIXED}; frame-ancestors 'none'; form-action 'none'; script-src 'self'; style-src 'self'; ` +
        "img-src 'self' data:; connect-src 'self' ipc: http://ipc.test ws://127.0.0.1:5199",
    ],
    [
      'about',
      `${FIXED}; form-action 'none'; script-src 'self'; style-src 'self'; ` +
        "img-src 'self' data:; connect-src 'self' ipc: http://ipc.test ws://127.0.0.1:5199",
    ],
    [
      'client',
      `${FIXED}; form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; ${IMAGES}; ` +
        "connect-src 'self' ipc: http://ipc.test ws://127.0.0.1:5199 wss://realtime.test https://realtime-rest.test",
    ],
  ] as const)('declares the %s page policy', (page, expected) => {
    expect(serializePolicy(pagePolicies(settings)[page])).toBe(expected);
  });

  it('never lets a page policy allow more than the header policy, except the development socket', () => {
    const header = asMap(headerPolicy(settings));
    const devSocket = devServerWebSocketOrigin(settings);
    for (const page of PAGES) {
      for (const [name, sources] of pagePolicies(settings)[page]) {
        const allowed = header.get(name) ?? [];
        const extra = sources.filter((source) => !allowed.includes(source));
        expect(extra, `${page} ${name}`).toEqual(name === 'connect-src' ? [devSocket] : []);
      }
    }
    expect([...header.values()].flat()).not.toContain(devSocket);
  });

  it('leaves frame-ancestors out of exactly the About and workspace pages', () => {
    const declaring = PAGES.filter((page) =>
      asMap(pagePolicies(settings)[page]).has('frame-ancestors'),
    );
    expect(declaring).toEqual(['startup', 'update']);
  });

  it('derives the development socket from the server host and port', () => {
    const local = parseSettings(rawSettings({ QB_DEV_SERVER_ORIGIN: 'http://localhost:3000' }));
    expect(devServerWebSocketOrigin(local)).toBe('ws://localhost:3000');
    const defaultPort = parseSettings(rawSettings({ QB_DEV_SERVER_ORIGIN: 'http://127.0.0.1' }));
    expect(devServerWebSocketOrigin(defaultPort)).toBe('ws://127.0.0.1');
  });
});
