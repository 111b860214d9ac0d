import { PAGE_EVENT, subscribe } from './event';
import { describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from './testing/fakeBridge';

describe('subscribe', () => {
  it('delivers the payloads of its own event until unsubscribed', () => {
    const bridge = installFakeBridge();
    const handler = vi.fn();
    const stop = subscribe('update-status', handler);
    bridge.emit('update-status', { status: 'checking' });
    bridge.emit('other-event', { status: 'ignored' });
    stop();
    bridge.emit('update-status', { status: 'idle' });
    expect(handler.mock.calls).toEqual([[{ status: 'checking' }]]);
  });

  it.each([
    ['an object detail', { event: 'update-status', payload: 1 }],
    ['text that is not JSON', '{"event":'],
    ['JSON without an event name', JSON.stringify({ payload: 1 })],
    ['JSON null', 'null'],
  ])('ignores a page event carrying %s', (_name, detail) => {
    const handler = vi.fn();
    const stop = subscribe('update-status', handler);
    window.dispatchEvent(new CustomEvent(PAGE_EVENT, { detail }));
    stop();
    expect(handler).not.toHaveBeenCalled();
  });

  it('keeps two subscriptions independent', () => {
    const bridge = installFakeBridge();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = subscribe('update-status', first);
    const stopSecond = subscribe('update-status', second);
    stopFirst();
    bridge.emit('update-status', null);
    stopSecond();
    expect(first).not.toHaveBeenCalled();
    expect(second.mock.calls).toEqual([[null]]);
  });
});
