import { describe, expect, it } from 'vitest';
import {
  DESKTOP_NOTIFICATIONS_KEY,
  loadDesktopNotifications,
  saveDesktopNotifications,
  type PreferenceStore,
} from './preferences';

function memoryStore(initial: Record<string, string> = {}): PreferenceStore & {
  items: Record<string, string>;
} {
  const items = { ...initial };
  return {
    items,
    getItem: (key) => items[key] ?? null,
    setItem: (key, value) => {
      items[key] = value;
    },
  };
}

const refusing: PreferenceStore = {
  getItem: () => {
    throw new DOMException('The operation is insecure.', 'SecurityError');
  },
  setItem: () => {
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  },
};

describe('desktop notification preference', () => {
  it.each([
    ['nothing kept yet', memoryStore(), true],
    ['kept off', memoryStore({ [DESKTOP_NOTIFICATIONS_KEY]: 'off' }), false],
    ['kept on', memoryStore({ [DESKTOP_NOTIFICATIONS_KEY]: 'on' }), true],
    ['an unknown value', memoryStore({ [DESKTOP_NOTIFICATIONS_KEY]: 'false' }), true],
    ['storage that refuses to be read', refusing, true],
    ['no storage at all', null, true],
  ])('starts from %s', (_case, store, on) => {
    expect(loadDesktopNotifications(store)).toBe(on);
  });

  it('reads back each choice it kept', () => {
    const store = memoryStore();
    saveDesktopNotifications(false, store);
    expect(store.items).toEqual({ [DESKTOP_NOTIFICATIONS_KEY]: 'off' });
    expect(loadDesktopNotifications(store)).toBe(false);
    saveDesktopNotifications(true, store);
    expect(loadDesktopNotifications(store)).toBe(true);
  });

  it('keeps working when the storage refuses the write', () => {
    expect(() => saveDesktopNotifications(false, refusing)).not.toThrow();
    expect(() => saveDesktopNotifications(false, null)).not.toThrow();
  });
});
