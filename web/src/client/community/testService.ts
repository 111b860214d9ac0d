// Test support for the community views: a fake desktop shell that answers `desktop_request`
// from a table of routes, so that the views run through the real transport.
import { act } from '@testing-library/preact';
import { installFakeBridge } from '../../shared/testing/fakeBridge';
import type { FakeBridge } from '../../shared/testing/fakeBridge';
import type { DesktopRequest } from '../../shared/commands';

export interface Answer {
  status: number;
  body: unknown;
}

// Keyed by "METHOD /path?query"; a function receives the request body.
export type Routes = Record<string, Answer | ((body: unknown) => Answer | Promise<Answer>)>;

export function ok(body: unknown): Answer {
  return { status: 200, body };
}

export function problem(status: number, code: string, message: string): Answer {
  return { status, body: { error: { code, message } } };
}

export interface FakeService {
  bridge: FakeBridge;
  routes: Routes;
  // Lets every answer reach the page, including the effects the answers trigger (a new
  // session starts a new board loop, whose request is answered in turn).
  settle(): Promise<void>;
  // The requests the page sent, as "METHOD /path" with their bodies.
  sent(): { key: string; body: unknown }[];
}

export function installFakeService(
  routes: Routes,
  extra: Parameters<typeof installFakeBridge>[0] = {},
): FakeService {
  const table: Routes = { ...routes };
  const bridge = installFakeBridge({
    ...extra,
    desktop_request: async ({ request }) => {
      const key = `${request.method} ${request.path}`;
      const route = table[key];
      if (route === undefined)
        return { status: 404, body: { error: { code: 'NOT_FOUND', message: `No route ${key}.` } } };
      return typeof route === 'function' ? route(request.body) : route;
    },
  });
  return {
    bridge,
    routes: table,
    async settle() {
      for (let round = 0; round < 4; round += 1) {
        await act(() => bridge.settle());
      }
    },
    sent: () =>
      bridge.argsOf('desktop_request').map(({ request }: { request: DesktopRequest }) => ({
        key: `${request.method} ${request.path}`,
        body: request.body,
      })),
  };
}
