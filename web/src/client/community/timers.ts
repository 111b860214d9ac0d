// Timers and page visibility for the community loops. The loops take these as parameters so
// that tests can drive them with fake timers and a fake document; the defaults read the globals
// at call time, which lets fake timers installed after a module loaded still apply.
export type TimerHandle = ReturnType<typeof setTimeout>;

export interface Timers {
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  now(): number;
}

export const defaultTimers: Timers = {
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle),
  now: () => Date.now(),
};

export function documentHidden(): boolean {
  return typeof document !== 'undefined' && document.hidden;
}
