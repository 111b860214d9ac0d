import { describe, expect, it, vi } from 'vitest';
import { REVOCATION_UNCONFIRMED, SIGN_OUT_FAILED, SessionController } from './session';
import type { SessionRequests, SessionState } from './session';
import type { SessionRecord } from './types';

const signedIn: SessionRecord = {
  signedIn: true,
  profile: { id: 'profile-1', handle: 'Alice_1' },
  user: { email: 'alice@example.test', emailVerified: true },
};

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function controllerWith(requests: Partial<SessionRequests>) {
  const changes: { state: SessionState; signedOut: boolean }[] = [];
  const controller = new SessionController(
    {
      read: requests.read ?? (() => Promise.resolve(signedIn)),
      signOut: requests.signOut ?? (() => Promise.resolve({ success: true })),
    },
    (state, signedOut) => changes.push({ state, signedOut }),
  );
  return { controller, changes };
}

describe('SessionController', () => {
  it('drops a session answer that arrives after the user signed out', async () => {
    const slow = deferred<SessionRecord>();
    const { controller } = controllerWith({ read: () => slow.promise });
    const refreshing = controller.refresh();
    await controller.signOut();
    slow.resolve(signedIn);
    await refreshing;
    expect(controller.current.session).toEqual({ signedIn: false });
  });

  it('keeps only the newest of two overlapping reads', async () => {
    const first = deferred<SessionRecord>();
    const second = deferred<SessionRecord>();
    const reads = [first.promise, second.promise];
    const { controller } = controllerWith({
      read: () => reads.shift() ?? Promise.reject(new Error('no read')),
    });
    const a = controller.refresh();
    const b = controller.refresh();
    second.resolve({ signedIn: false });
    await b;
    first.resolve(signedIn);
    await a;
    expect(controller.current.session).toEqual({ signedIn: false });
  });

  it('keeps the last session when a read fails and shows the failure', async () => {
    let fail = false;
    const { controller } = controllerWith({
      read: () => (fail ? Promise.reject(new Error('No route.')) : Promise.resolve(signedIn)),
    });
    await controller.refresh();
    fail = true;
    await controller.refresh();
    expect(controller.current).toEqual({ session: signedIn, error: 'No route.' });
  });

  it('reports a signed-out answer so that the chat closes', async () => {
    const { controller, changes } = controllerWith({
      read: () => Promise.resolve({ signedIn: false }),
    });
    await controller.refresh();
    expect(changes.at(-1)?.signedOut).toBe(true);
  });

  it.each([
    ['confirmed', { success: true, remoteRevocationConfirmed: true }, null],
    ['unconfirmed', { success: true, remoteRevocationConfirmed: false }, REVOCATION_UNCONFIRMED],
    ['silent about it', { success: true }, null],
  ])('signs out locally at once; a revocation %s', async (_name, answer, error) => {
    const pending = deferred<unknown>();
    const { controller, changes } = controllerWith({ signOut: () => pending.promise });
    const signingOut = controller.signOut();
    // Locally signed out before the service has answered.
    expect(changes[0]).toEqual({
      state: { session: { signedIn: false }, error: null },
      signedOut: true,
    });
    pending.resolve(answer);
    await signingOut;
    expect(controller.current).toEqual({ session: { signedIn: false }, error });
  });

  it('stays signed out when the sign-out request fails, and passes the failure on', async () => {
    const failure = new Error('Quenbrastile could not reach the service.');
    const { controller } = controllerWith({ signOut: () => Promise.reject(failure) });
    await expect(controller.signOut()).rejects.toBe(failure);
    expect(controller.current).toEqual({ session: { signedIn: false }, error: SIGN_OUT_FAILED });
  });

  it('ignores every answer once disposed', async () => {
    const slow = deferred<SessionRecord>();
    const read = vi.fn(() => slow.promise);
    const { controller, changes } = controllerWith({ read });
    const refreshing = controller.refresh();
    controller.dispose();
    slow.resolve(signedIn);
    await refreshing;
    await controller.refresh();
    expect(changes).toEqual([]);
    expect(read).toHaveBeenCalledTimes(1);
  });
});
