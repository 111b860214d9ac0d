// Subscription to the events the desktop shell sends to a page. The shell's relay dispatches
// each one as a "quenbrastile:event" DOM event on the window whose detail is the JSON text
// {"event": string, "payload": any}, so a page needs no global callback table of its own.

export type EventName = 'update-status';

export const PAGE_EVENT = 'quenbrastile:event';

function readEvent(detail: unknown): { event: string; payload: unknown } | undefined {
  if (typeof detail !== 'string') return undefined;
  try {
    const parsed: unknown = JSON.parse(detail);
    if (typeof parsed !== 'object' || parsed === null) return undefined;
    const record = parsed as Record<string, unknown>;
    const event = record['event'];
    return typeof event === 'string' ? { event, payload: record['payload'] ?? null } : undefined;
  } catch {
    return undefined;
  }
}

// Calls `handler` with the payload of every `event` until the returned function is called.
// The payload is whatever the shell sent; the handler validates it.
export function subscribe(event: EventName, handler: (payload: unknown) => void): () => void {
  const relay = (domEvent: Event): void => {
    const received = readEvent((domEvent as CustomEvent<unknown>).detail);
    if (received !== undefined && received.event === event) handler(received.payload);
  };
  window.addEventListener(PAGE_EVENT, relay);
  return () => window.removeEventListener(PAGE_EVENT, relay);
}
