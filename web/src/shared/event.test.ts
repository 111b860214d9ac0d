import { describe, expect, it, vi } from 'vitest';
import { SHELL_EVENT_TYPE, listen } from './event';

function emit(event: string, payload: unknown): void {
  window.dispatchEvent(new CustomEvent(SHELL_EVENT_TYPE, { detail: { event, payload } }));
}

describe('listen', () => {
  it('delivers the payloads of its own event until unsubscribed', () => {
    const handler = vi.fn();
    const stop = listen('update-status', handler);
    emit('update-status', { status: 'checking' });
    emit('other-event', { status: 'ignored' });
    window.dispatchEvent(new CustomEvent(SHELL_EVENT_TYPE, { detail: 'not an event record' }));
    stop();
    emit('update-status', { status: 'idle' });
    expect(handler.mock.calls).toEqual([[{ status: 'checking' }]]);
  });
});
