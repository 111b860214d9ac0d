import {
  INVOKE_EVENT,
  PROBE_EVENT,
  REPLY_EVENT,
  SHELL_ABSENT_MESSAGE,
  SHELL_ATTRIBUTE,
  UNREADABLE_REPLY_MESSAGE,
  UNSENDABLE_ARGUMENTS_MESSAGE,
  forgetShellDecision,
  inShell,
  invoke,
} from './bridge';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { held, installFakeBridge } from './testing/fakeBridge';

// A hand-written relay for the cases the fake bridge never produces: it hands each invoke's id
// to the test, which then answers with whatever reply text it wants.
function manualRelay(): { ids: number[]; answer: (detail: unknown) => void; stop: () => void } {
  const ids: number[] = [];
  const onInvoke = (event: Event): void => {
    ids.push((JSON.parse((event as CustomEvent<string>).detail) as { id: number }).id);
  };
  document.documentElement.setAttribute(SHELL_ATTRIBUTE, '1');
  window.addEventListener(INVOKE_EVENT, onInvoke);
  return {
    ids,
    answer: (detail) => window.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail })),
    stop: () => {
      window.removeEventListener(INVOKE_EVENT, onInvoke);
      document.documentElement.removeAttribute(SHELL_ATTRIBUTE);
    },
  };
}

// Reports whether a promise has settled by the time the current reactions have run.
async function state(promise: Promise<unknown>): Promise<'pending' | 'settled'> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  await new Promise((resolve) => setTimeout(resolve, 0));
  return settled ? 'settled' : 'pending';
}

describe('in-shell flag', () => {
  let stopProbe: (() => void) | undefined;
  afterEach(() => {
    stopProbe?.();
    stopProbe = undefined;
    document.documentElement.removeAttribute(SHELL_ATTRIBUTE);
  });

  it.each([
    ['no mark at all', undefined, false],
    ['the attribute set to 1', '1', true],
    ['the attribute with another value', 'true', false],
  ])('is decided by the <html> attribute: %s', (_name, value, expected) => {
    if (value !== undefined) document.documentElement.setAttribute(SHELL_ATTRIBUTE, value);
    expect(inShell()).toBe(expected);
  });

  it('also accepts a relay that cancels the probe event', () => {
    const cancel = (event: Event): void => event.preventDefault();
    window.addEventListener(PROBE_EVENT, cancel);
    stopProbe = () => window.removeEventListener(PROBE_EVENT, cancel);
    expect(inShell()).toBe(true);
  });

  it('is decided once per page load, with one probe however many calls follow', () => {
    const probes = vi.fn((event: Event) => event.preventDefault());
    const sent = vi.fn();
    window.addEventListener(PROBE_EVENT, probes);
    window.addEventListener(INVOKE_EVENT, sent);
    stopProbe = () => {
      window.removeEventListener(PROBE_EVENT, probes);
      window.removeEventListener(INVOKE_EVENT, sent);
    };
    expect(inShell()).toBe(true);
    void invoke('retry_connection');
    void invoke('retry_connection');
    // A relay (or another script) that stops answering the probe later changes nothing.
    window.removeEventListener(PROBE_EVENT, probes);
    expect(inShell()).toBe(true);
    expect(sent).toHaveBeenCalledTimes(2);
    expect(probes).toHaveBeenCalledTimes(1);
    forgetShellDecision();
    expect(inShell()).toBe(false);
  });

  it('keeps looking for a shell until one answers', () => {
    expect(inShell()).toBe(false);
    const cancel = (event: Event): void => event.preventDefault();
    window.addEventListener(PROBE_EVENT, cancel);
    stopProbe = () => window.removeEventListener(PROBE_EVENT, cancel);
    expect(inShell()).toBe(true);
  });
});

describe('invoke', () => {
  it('rejects at once with a plain sentence and sends nothing outside the shell', async () => {
    const sent = vi.fn();
    window.addEventListener(INVOKE_EVENT, sent);
    const rejection = await invoke('retry_connection').catch((reason: unknown) => reason);
    window.removeEventListener(INVOKE_EVENT, sent);
    expect(rejection).toBe(SHELL_ABSENT_MESSAGE);
    expect(sent).not.toHaveBeenCalled();
  });

  it('sends the command with its argument object, or the empty object, as JSON text', async () => {
    const bridge = installFakeBridge({
      desktop_request: () => ({ status: 204, body: null }),
      retry_connection: () => null,
    });
    const request = {
      method: 'POST',
      path: '/api/player/lookup',
      body: { riotId: 'a#b' },
    } as const;
    await expect(invoke('desktop_request', { request })).resolves.toEqual({
      status: 204,
      body: null,
    });
    await expect(invoke('retry_connection')).resolves.toBeNull();
    expect(bridge.calls).toEqual([
      { cmd: 'desktop_request', args: { request } },
      { cmd: 'retry_connection', args: {} },
    ]);
  });

  it('writes the id first, so the relay can pass the text on without parsing it', () => {
    const relay = manualRelay();
    const details: string[] = [];
    const record = (event: Event): void => {
      details.push((event as CustomEvent<string>).detail);
    };
    window.addEventListener(INVOKE_EVENT, record);
    void invoke('desktop_request', { request: { method: 'GET', path: '/api/health' } });
    window.removeEventListener(INVOKE_EVENT, record);
    relay.stop();
    expect(details).toEqual([
      `{"id":${relay.ids[0]},"cmd":"desktop_request","args":{"request":{"method":"GET","path":"/api/health"}}}`,
    ]);
  });

  it("takes a reply whose id the relay put in front of the shell's answer", async () => {
    const relay = manualRelay();
    const call = invoke('retry_connection');
    const answer = '{"ok":true,"value":{"status":200,"body":[{"matchId":"EUW1_1"}]}}';
    relay.answer(`{"id":${relay.ids[0]},${answer.slice(1)}`);
    relay.stop();
    await expect(call).resolves.toEqual({ status: 200, body: [{ matchId: 'EUW1_1' }] });
  });

  it('rejects with the shell sentence as a string, not an Error', async () => {
    installFakeBridge({
      check_for_updates: () => Promise.reject('Quenbrastile could not check for updates.'),
    });
    const rejection = await invoke('check_for_updates').catch((reason: unknown) => reason);
    expect(rejection).toBe('Quenbrastile could not check for updates.');
  });

  it('settles each of several calls in flight with its own answer, in any order', async () => {
    const first = held();
    const second = held();
    installFakeBridge({
      get_app_info: () => first.promise,
      get_update_status: () => second.promise,
    });
    const info = invoke('get_app_info');
    const status = invoke('get_update_status');
    second.resolve({ status: 'idle' });
    await expect(status).resolves.toEqual({ status: 'idle' });
    expect(await state(info)).toBe('pending');
    first.reject('No information.');
    await expect(info).rejects.toBe('No information.');
  });

  it('rejects arguments that cannot be written as JSON without sending them', async () => {
    const bridge = installFakeBridge();
    const request = { method: 'POST', path: '/api/x', body: { count: 1n } } as const;
    await expect(invoke('desktop_request', { request })).rejects.toBe(UNSENDABLE_ARGUMENTS_MESSAGE);
    expect(bridge.calls).toEqual([]);
  });

  it('ignores replies it cannot attribute and fails a malformed reply for a known call', async () => {
    const relay = manualRelay();
    try {
      const call = invoke('get_app_info');
      const id = relay.ids[0] ?? -1;
      for (const stray of [
        { id, ok: true, value: 1 }, // an object detail never comes from the relay
        'not json',
        JSON.stringify([id]),
        JSON.stringify({ id: id + 1000, ok: true, value: 'someone else' }),
        JSON.stringify({ id: String(id), ok: true, value: 'wrong id type' }),
      ]) {
        relay.answer(stray);
      }
      expect(await state(call)).toBe('pending');
      // A reply that names another call is told apart by its head, without a parse: in a page
      // with a second listener, a large answer would otherwise be parsed twice.
      const parse = vi.spyOn(JSON, 'parse');
      try {
        relay.answer(`{"id":${id + 7},"ok":true,"value":[${'1,'.repeat(1000)}1]}`);
        expect(parse).not.toHaveBeenCalled();
      } finally {
        parse.mockRestore();
      }
      expect(await state(call)).toBe('pending');
      relay.answer(JSON.stringify({ id, ok: false, error: { code: 7 } }));
      await expect(call).rejects.toBe(UNREADABLE_REPLY_MESSAGE);
      // A second reply for a call that has already settled changes nothing.
      relay.answer(JSON.stringify({ id, ok: true, value: 'late' }));

      const withoutValue = invoke('dismiss_update');
      relay.answer(JSON.stringify({ id: relay.ids[1], ok: true }));
      await expect(withoutValue).resolves.toBeNull();
    } finally {
      relay.stop();
    }
  });
});
