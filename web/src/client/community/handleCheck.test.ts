import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HANDLE_CHECK_DELAY_MS, HandleChecker, handleHint } from './handleCheck';
import type { HandleAvailability } from './handleCheck';

describe('HandleChecker', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function checker(check: (handle: string) => Promise<boolean> = () => Promise.resolve(true)) {
    const results: (HandleAvailability | null)[] = [];
    const spy = vi.fn(check);
    const instance = new HandleChecker(spy, (result) => results.push(result));
    return { instance, spy, results };
  }

  it('asks once, for the last handle typed within the wait', async () => {
    const { instance, spy, results } = checker();
    instance.update('Ab_1');
    await vi.advanceTimersByTimeAsync(HANDLE_CHECK_DELAY_MS - 1);
    instance.update('Ab_12');
    await vi.advanceTimersByTimeAsync(HANDLE_CHECK_DELAY_MS - 1);
    expect(spy).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(spy.mock.calls).toEqual([['Ab_12']]);
    expect(results.at(-1)).toEqual({ name: 'Ab_12', available: true });
  });

  it.each(['ab', 'a-b-c', 'x'.repeat(25), 'spaced name'])(
    'never asks about the malformed handle %j',
    async (handle) => {
      const { instance, spy } = checker();
      instance.update(handle);
      await vi.advanceTimersByTimeAsync(HANDLE_CHECK_DELAY_MS * 3);
      expect(spy).not.toHaveBeenCalled();
    },
  );

  it('forgets the previous answer on every change and drops an answer for an older handle', async () => {
    let answer!: (available: boolean) => void;
    const { instance, results } = checker(
      () => new Promise<boolean>((resolve) => (answer = resolve)),
    );
    instance.update('abc');
    await vi.advanceTimersByTimeAsync(HANDLE_CHECK_DELAY_MS);
    instance.update('abcd');
    answer(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(results).toEqual([null, null]);
  });

  it('stores nothing when the check fails', async () => {
    const { instance, results } = checker(() => Promise.reject(new Error('offline')));
    instance.update('abc');
    await vi.advanceTimersByTimeAsync(HANDLE_CHECK_DELAY_MS);
    expect(results).toEqual([null]);
    expect(handleHint('abc', null)).toBe('Checking availability…');
  });
});

describe('handleHint', () => {
  it.each([
    ['ab', null, '3–24 letters, numbers or underscores'],
    ['abc', { name: 'abc', available: true }, 'Available'],
    ['abc', { name: 'abc', available: false }, 'Already taken'],
    ['abcd', { name: 'abc', available: true }, 'Checking availability…'],
    ['ABC', { name: 'abc', available: true }, 'Checking availability…'],
  ])('%j with %j reads %j', (handle, availability, hint) => {
    expect(handleHint(handle, availability)).toBe(hint);
  });
});
