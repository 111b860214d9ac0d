import {
  ApiStatusError,
  DesktopTransportError,
  apiJson,
  desktopRequest,
  errorText,
  isAccessLost,
  messageOr,
  openDesktopAction,
  problemMessage,
  readApiProblem,
} from './transport';
import { describe, expect, it, vi } from 'vitest';
import { PROBE_EVENT, SHELL_ATTRIBUTE } from '../shared/bridge';
import type { DesktopRequest } from '../shared/commands';
import { installFakeBridge } from '../shared/testing/fakeBridge';

const NETWORK = 'Quenbrastile could not reach the service. Check your connection and try again.';
const MALFORMED = 'Quenbrastile returned an unexpected desktop response. Please try again.';

async function failure(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    () => {
      throw new Error('expected a failure');
    },
    (error: unknown) => error,
  );
}

function transportError(error: unknown): { name: string; kind: string; message: string } {
  expect(error).toBeInstanceOf(DesktopTransportError);
  const { name, kind, message } = error as DesktopTransportError;
  return { name, kind, message };
}

describe('desktopRequest', () => {
  it.each(['/api/matches/a#b', '/api/matches\\a', '/apix/matches', 'api/matches/1', '/other/api/'])(
    'refuses the path %s before any native call',
    async (path) => {
      const bridge = installFakeBridge({ desktop_request: () => ({ status: 200, body: {} }) });
      const error = await failure(desktopRequest({ method: 'GET', path }));
      expect(transportError(error)).toEqual({
        name: 'DesktopTransportError',
        kind: 'malformed-response',
        message: 'The desktop request path is invalid.',
      });
      expect(bridge.calls).toEqual([]);
    },
  );

  it('reports a missing bridge before invoking anything', async () => {
    const error = await failure(desktopRequest({ method: 'GET', path: '/api/matches/1' }));
    expect(transportError(error)).toEqual({
      name: 'DesktopTransportError',
      kind: 'bridge-unavailable',
      message: `The Quenbrastile desktop bridge is unavailable. Open this screen in the ${__QB_SETTINGS__.platformName} app.`,
    });
  });

  it('asks whether it runs in the shell once, not with a probe per request', async () => {
    const bridge = installFakeBridge({ desktop_request: () => ({ status: 204, body: null }) });
    // A relay that answers the probe instead of marking the document.
    document.documentElement.removeAttribute(SHELL_ATTRIBUTE);
    const probes = vi.fn((event: Event) => event.preventDefault());
    window.addEventListener(PROBE_EVENT, probes);
    for (let round = 0; round < 3; round += 1) {
      await desktopRequest({ method: 'GET', path: '/api/matches/1' });
    }
    window.removeEventListener(PROBE_EVENT, probes);
    expect(bridge.calls).toHaveLength(3);
    expect(probes).toHaveBeenCalledTimes(1);
  });

  it('sends the request under the request key and returns the response unchanged', async () => {
    const bridge = installFakeBridge({
      desktop_request: () => ({ status: 429, body: { error: { code: 'slow', message: 'Wait.' } } }),
    });
    const request: DesktopRequest = {
      method: 'POST',
      path: '/api/player/x/sync',
      body: { count: 20 },
    };
    await expect(desktopRequest(request)).resolves.toEqual({
      status: 429,
      body: { error: { code: 'slow', message: 'Wait.' } },
    });
    expect(bridge.argsOf('desktop_request')).toEqual([{ request }]);
  });

  it.each([
    ['no body key', { status: 200 }],
    ['a fractional status', { status: 200.5, body: {} }],
    ['a status below 100', { status: 99, body: {} }],
    ['a status above 599', { status: 600, body: {} }],
    ['a status given as text', { status: '200', body: {} }],
    ['a bare value', 'OK'],
    ['null', null],
  ])('treats a result with %s as malformed', async (_name, result) => {
    installFakeBridge({ desktop_request: () => result });
    const error = await failure(desktopRequest({ method: 'GET', path: '/api/matches/1' }));
    expect(transportError(error)).toMatchObject({ kind: 'malformed-response', message: MALFORMED });
  });

  it.each([
    ['status 100', { status: 100, body: 'x' }],
    ['status 204 with a null body', { status: 204, body: null }],
    ['status 599', { status: 599, body: [] }],
  ])('accepts %s', async (_name, result) => {
    installFakeBridge({ desktop_request: () => result });
    await expect(desktopRequest({ method: 'GET', path: '/api/matches/1' })).resolves.toEqual(
      result,
    );
  });

  it('replaces any native rejection by its own network sentence', async () => {
    installFakeBridge({
      desktop_request: () => Promise.reject('This action requires the bundled Arena workspace.'),
    });
    const error = await failure(desktopRequest({ method: 'GET', path: '/api/matches/1' }));
    expect(transportError(error)).toMatchObject({ kind: 'network', message: NETWORK });
  });
});

describe('apiJson', () => {
  it('sends GET without any body key and POST with the given body', async () => {
    const bridge = installFakeBridge({ desktop_request: () => ({ status: 200, body: { ok: 1 } }) });
    await expect(apiJson('/api/desktop/v2/auth/session')).resolves.toEqual({ ok: 1 });
    await apiJson('/api/desktop/v2/auth/sign-out', 'POST', {});
    await apiJson('/api/lfg/posts/7/members/9', 'DELETE');
    const requests = bridge.argsOf('desktop_request').map((args) => args.request);
    expect(requests).toEqual([
      { path: '/api/desktop/v2/auth/session', method: 'GET' },
      { path: '/api/desktop/v2/auth/sign-out', method: 'POST', body: {} },
      { path: '/api/lfg/posts/7/members/9', method: 'DELETE' },
    ]);
    expect(Object.keys(requests[0] ?? {})).not.toContain('body');
  });

  it.each([
    ['an envelope', 404, { error: { code: 'X', message: 'Gone.' } }, 'Gone.'],
    ['a non-envelope body', 500, '<html>', 'The request could not be completed. Please try again.'],
    [
      'a code that is not text',
      400,
      { error: { code: 3, message: 'Bad.' } },
      'The request could not be completed. Please try again.',
    ],
    ['status 199', 199, null, 'The request could not be completed. Please try again.'],
    ['status 300', 300, { error: { code: 'moved', message: 'Moved.' } }, 'Moved.'],
  ])('throws for a response with %s', async (_name, status, body, message) => {
    installFakeBridge({ desktop_request: () => ({ status, body }) });
    const error = await failure(apiJson('/api/matches/1'));
    expect(error).toBeInstanceOf(Error);
    expect(error).toMatchObject({ message, status });
    expect(isAccessLost(error)).toBe(status === 404);
  });

  it('returns the body of every 2xx status, including a null one', async () => {
    installFakeBridge({ desktop_request: () => ({ status: 299, body: null }) });
    await expect(apiJson('/api/matches/1')).resolves.toBeNull();
  });

  it('lets transport errors through unchanged', async () => {
    const error = await failure(apiJson('/api/matches/a#b'));
    expect(error).not.toBeInstanceOf(ApiStatusError);
    expect(transportError(error).kind).toBe('malformed-response');
  });
});

describe('readApiProblem', () => {
  it.each([
    ['no body', undefined, null],
    ['a body without error', { message: 'x' }, null],
    ['an error that is text', { error: 'bad' }, null],
    ['a code that is not text', { error: { code: 1, message: 'm' } }, null],
    ['a message that is missing', { error: { code: 'c' } }, null],
    [
      'the two required fields',
      { error: { code: 'c', message: 'm' } },
      { code: 'c', message: 'm' },
    ],
    [
      'issues of which only some are well formed',
      {
        error: {
          code: 'c',
          message: 'm',
          issues: [
            { field: 'email', message: 'Taken.', extra: 1 },
            { field: 1, message: 'x' },
            'x',
          ],
          retryAfterSeconds: 30,
        },
      },
      {
        code: 'c',
        message: 'm',
        issues: [{ field: 'email', message: 'Taken.' }],
        retryAfterSeconds: 30,
      },
    ],
    [
      'no well-formed issue and a retry time that is not a number',
      { error: { code: 'c', message: 'm', issues: [{ field: 'a' }], retryAfterSeconds: '30' } },
      { code: 'c', message: 'm' },
    ],
  ])('reads %s', (_name, body, expected) => {
    expect(readApiProblem(body)).toEqual(expected);
  });

  it('gives the envelope message or the fallback', () => {
    expect(problemMessage({ error: { code: 'c', message: 'Slow down.' } }, 'Fallback.')).toBe(
      'Slow down.',
    );
    expect(problemMessage({ error: { code: 'c' } }, 'Fallback.')).toBe('Fallback.');
  });
});

describe('openDesktopAction', () => {
  it('invokes desktop_action with the action', async () => {
    const bridge = installFakeBridge({ desktop_action: () => null });
    await openDesktopAction('help');
    expect(bridge.argsOf('desktop_action')).toEqual([{ action: 'help' }]);
  });

  it.each([
    [
      'outside the shell',
      false,
      {
        kind: 'bridge-unavailable',
        message: 'This action is available from the installed Quenbrastile desktop app.',
      },
    ],
    [
      'when the shell refuses',
      true,
      { kind: 'network', message: 'Quenbrastile could not open that action. Please try again.' },
    ],
  ])('fails with its own sentence %s', async (_name, shell, expected) => {
    if (shell) {
      installFakeBridge({
        desktop_action: () => Promise.reject('The About window could not be opened.'),
      });
    }
    const error = await failure(openDesktopAction('about'));
    expect(transportError(error)).toEqual({ name: 'DesktopTransportError', ...expected });
  });
});

describe('failure wording', () => {
  it.each([
    ['an Error', new Error('Handle taken.'), 'Handle taken.', 'Handle taken.'],
    ['an Error with an empty message', new Error(''), '', 'Fallback.'],
    ['an Error with a blank message', new Error('   '), '   ', 'Fallback.'],
    ['a thrown string', 'Native sentence.', 'Please try again.', 'Fallback.'],
    ['an object with a message', { message: 'Not an Error.' }, 'Please try again.', 'Fallback.'],
    ['undefined', undefined, 'Please try again.', 'Fallback.'],
  ])('words %s', (_name, thrown, text, message) => {
    expect(errorText(thrown)).toBe(text);
    expect(messageOr(thrown, 'Fallback.')).toBe(message);
  });

  it.each([
    [{ status: 401 }, true],
    [{ status: 403 }, true],
    [{ status: 404 }, true],
    [new ApiStatusError('Gone.', 404), true],
    [{ status: '403' }, true],
    [{ status: 400 }, false],
    [{ status: 500 }, false],
    [{ code: 404 }, false],
    [404, false],
    [null, false],
    [{ status: Symbol('404') }, false],
  ])('decides whether access is lost for %o', (thrown, expected) => {
    expect(isAccessLost(thrown)).toBe(expected);
  });
});
