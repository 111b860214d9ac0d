import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { boardScope, minutesLeft, nextPollDelay, startBoardLoop } from './board';
import type { BoardAnswer } from './types';

const emptyBoard: BoardAnswer = { posts: [], requests: [], profile: null };

describe('board rules', () => {
  it.each([
    [0, 15_000],
    [1, 30_000],
    [2, 60_000],
    [3, 120_000],
    [7, 120_000],
  ])('after %i failures in a row the next turn waits %i ms', (failures, delay) => {
    expect(nextPollDelay(failures)).toBe(delay);
  });

  it.each([
    ['eun1', 'p-1', 'eun1:p-1'],
    ['kr', null, 'kr:guest'],
  ])('the scope of %s for %s is %s', (region, profile, scope) => {
    expect(boardScope(region, profile)).toBe(scope);
  });

  it.each([
    ['2026-01-01T00:10:00Z', Date.parse('2026-01-01T00:00:00Z'), 10],
    ['2026-01-01T00:10:00Z', Date.parse('2026-01-01T00:00:01Z'), 10],
    ['2026-01-01T00:10:00Z', Date.parse('2026-01-01T00:09:59Z'), 1],
    ['2026-01-01T00:10:00Z', Date.parse('2026-01-01T00:12:00Z'), 0],
    ['not a time', 0, 0],
  ])('a party ending %s has %i minutes left at %i', (expiresAt, clock, minutes) => {
    expect(minutesLeft(expiresAt, clock)).toBe(minutes);
  });
});

describe('startBoardLoop', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('backs off 30, 60 and 120 s after failures and recovers to 15 s after a success', async () => {
    const outcomes = ['fail', 'fail', 'fail', 'fail', 'ok', 'ok'];
    const times: number[] = [];
    const problems: string[] = [];
    const load = vi.fn(() => {
      times.push(Date.now());
      return outcomes.shift() === 'fail'
        ? Promise.reject(new Error('Quenbrastile could not reach the service.'))
        : Promise.resolve(emptyBoard);
    });
    const start = Date.now();
    const stop = startBoardLoop({ load, onAnswer: () => {}, onProblem: (p) => problems.push(p) });
    await vi.advanceTimersByTimeAsync(30_000 + 60_000 + 120_000 + 120_000 + 15_000);
    stop();
    expect(times.map((t) => t - start)).toEqual([0, 30_000, 90_000, 210_000, 330_000, 345_000]);
    expect(problems).toHaveLength(4);
  });

  it('sends nothing while the page is hidden but keeps its pace', async () => {
    let hidden = true;
    const load = vi.fn(() => Promise.resolve(emptyBoard));
    const stop = startBoardLoop({
      load,
      onAnswer: () => {},
      onProblem: () => {},
      isHidden: () => hidden,
    });
    await vi.advanceTimersByTimeAsync(45_000);
    expect(load).not.toHaveBeenCalled();
    hidden = false;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(load).toHaveBeenCalledTimes(1);
    stop();
  });

  it('drops the answer of a stopped loop and schedules nothing more', async () => {
    let answer!: (board: BoardAnswer) => void;
    const load = vi.fn(() => new Promise<BoardAnswer>((resolve) => (answer = resolve)));
    const onAnswer = vi.fn();
    const stop = startBoardLoop({ load, onAnswer, onProblem: () => {} });
    stop();
    answer(emptyBoard);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(onAnswer).not.toHaveBeenCalled();
    expect(load).toHaveBeenCalledTimes(1);
  });
});
