// The Arena handle's availability check on the sign-up form: debounced, restarted on every
// change, and remembered only together with the exact handle it was asked for.
import { defaultTimers } from './timers';
import type { TimerHandle, Timers } from './timers';

export const HANDLE_PATTERN = /^[A-Za-z0-9_]{3,24}$/;
export const HANDLE_CHECK_DELAY_MS = 350;

export interface HandleAvailability {
  name: string;
  available: boolean;
}

export class HandleChecker {
  private timer: TimerHandle | undefined;
  // Moves on with every change, so that an answer for an older handle is dropped.
  private turn = 0;

  constructor(
    private readonly check: (handle: string) => Promise<boolean>,
    private readonly onResult: (availability: HandleAvailability | null) => void,
    private readonly timers: Timers = defaultTimers,
  ) {}

  update(handle: string): void {
    const turn = ++this.turn;
    this.cancelTimer();
    this.onResult(null);
    if (!HANDLE_PATTERN.test(handle)) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = undefined;
      this.check(handle).then(
        (available) => {
          if (turn === this.turn) this.onResult({ name: handle, available });
        },
        // A failed check stores nothing: the hint keeps saying it is still checking.
        () => undefined,
      );
    }, HANDLE_CHECK_DELAY_MS);
  }

  dispose(): void {
    this.turn += 1;
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== undefined) {
      this.timers.clearTimeout(this.timer);
      this.timer = undefined;
    }
  }
}

export function handleHint(handle: string, availability: HandleAvailability | null): string {
  if (handle.length < 3) return '3–24 letters, numbers or underscores';
  if (availability !== null && availability.name === handle) {
    return availability.available ? 'Available' : 'Already taken';
  }
  return 'Checking availability…';
}
