// Subscription to the events the desktop shell sends to a page. The shell delivers each event
// as a DOM event on the window, so a page needs no global callback table of its own.

export type EventName = 'update-status';

// The DOM event type under which the shell dispatches its events; `detail` holds the event name
// and its JSON payload.
export const SHELL_EVENT_TYPE = 'quenbrastile:event';

interface ShellEventDetail {
  event: string;
  payload: unknown;
}

function isShellEventDetail(value: unknown): value is ShellEventDetail {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as ShellEventDetail).event === 'string'
  );
}

// Calls `handler` with the payload of every `event` until the returned function is called.
export function listen<T = unknown>(event: EventName, handler: (payload: T) => void): () => void {
  const relay = (domEvent: Event): void => {
    const detail: unknown = (domEvent as CustomEvent<unknown>).detail;
    if (isShellEventDetail(detail) && detail.event === event) {
      handler(detail.payload as T);
    }
  };
  window.addEventListener(SHELL_EVENT_TYPE, relay);
  return () => window.removeEventListener(SHELL_EVENT_TYPE, relay);
}
