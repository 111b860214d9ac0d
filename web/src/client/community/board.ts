// The party board's rules: regions, the scope a list belongs to, the polling loop with its
// back-off, and the minutes a party has left.
import { errorText } from '../transport';
import { defaultTimers, documentHidden } from './timers';
import type { TimerHandle, Timers } from './timers';
import type { BoardAnswer } from './types';

export const BOARD_REGIONS: readonly (readonly [string, string])[] = [
  ['eun1', 'EUNE'],
  ['euw1', 'EUW'],
  ['na1', 'NA'],
  ['oc1', 'OCE'],
  ['br1', 'BR'],
  ['la1', 'LAN'],
  ['la2', 'LAS'],
  ['kr', 'KR'],
  ['jp1', 'JP'],
  ['tr1', 'TR'],
  ['ru', 'RU'],
  ['sg2', 'SG'],
  ['tw2', 'TW'],
  ['vn2', 'VN'],
  ['me1', 'ME'],
];

export const DEFAULT_REGION = 'eun1';
export const CLOCK_INTERVAL_MS = 30_000;

// A list is shown only under the scope it was read for, so that switching region or account
// never shows someone else's view of the board, not even for a moment.
export function boardScope(region: string, profileId: string | null): string {
  return `${region}:${profileId ?? 'guest'}`;
}

export function nextPollDelay(failures: number): number {
  return Math.min(120_000, 15_000 * 2 ** Math.min(failures, 3));
}

export function minutesLeft(expiresAt: string, clock: number): number {
  const end = Date.parse(expiresAt);
  if (Number.isNaN(end)) return 0;
  return Math.max(0, Math.ceil((end - clock) / 60_000));
}

export interface BoardLoopOptions {
  load(): Promise<BoardAnswer>;
  onAnswer(answer: BoardAnswer): void;
  onProblem(problem: string): void;
  timers?: Timers;
  isHidden?: () => boolean;
}

// One polling loop for one scope. The view starts a new loop (and stops the old one) whenever
// the region, the account or the refresh counter changes; a stopped loop's late answer is
// dropped.
export function startBoardLoop({
  load,
  onAnswer,
  onProblem,
  timers = defaultTimers,
  isHidden = documentHidden,
}: BoardLoopOptions): () => void {
  let stopped = false;
  let failures = 0;
  let timer: TimerHandle | undefined;

  const turn = async () => {
    timer = undefined;
    if (stopped) return;
    // While the window is hidden nothing is asked; the loop keeps its pace and asks again
    // once it is visible.
    if (!isHidden()) {
      try {
        const answer = await load();
        if (stopped) return;
        failures = 0;
        onAnswer(answer);
      } catch (error) {
        if (stopped) return;
        failures += 1;
        onProblem(errorText(error));
      }
    }
    if (!stopped) timer = timers.setTimeout(() => void turn(), nextPollDelay(failures));
  };

  void turn();
  return () => {
    stopped = true;
    if (timer !== undefined) timers.clearTimeout(timer);
  };
}
