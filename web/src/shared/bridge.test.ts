import { afterEach, describe, expect, it, vi } from 'vitest';
import { SHELL_ABSENT_MESSAGE, inShell, invoke } from './bridge';

type TestWindow = Window & { webkit?: unknown };

function installShell(postMessage: (message: unknown) => Promise<unknown>): void {
  (window as TestWindow).webkit = { messageHandlers: { quenbrastile: { postMessage } } };
}

afterEach(() => {
  delete (window as TestWindow).webkit;
});

describe('bridge', () => {
  it('rejects every command with a clear error outside the desktop shell', async () => {
    expect(inShell()).toBe(false);
    await expect(invoke('get_app_info')).rejects.toThrow(SHELL_ABSENT_MESSAGE);
  });

  it('sends the command name with its argument object and resolves with the result', async () => {
    const postMessage = vi.fn().mockResolvedValue({ status: 200, body: null });
    installShell(postMessage);
    expect(inShell()).toBe(true);
    const request = { method: 'GET', path: '/api/matches/1' };
    await expect(invoke('desktop_request', { request })).resolves.toEqual({
      status: 200,
      body: null,
    });
    await invoke('retry_connection');
    expect(postMessage.mock.calls).toEqual([
      [{ command: 'desktop_request', args: { request } }],
      [{ command: 'retry_connection', args: {} }],
    ]);
  });

  it('passes the shell rejection through unchanged', async () => {
    const refusal = new Error('Quenbrastile could not check for updates. Please try again.');
    installShell(() => Promise.reject(refusal));
    await expect(invoke('check_for_updates')).rejects.toBe(refusal);
  });
});
