// The desktop preferences the workspace keeps on this computer from one run to the next. Only
// the desktop notification switch is kept: it is a choice about this computer, not private
// data, and a user who turned notifications off should not find them on again after a restart.
// Tracked profiles and match data are never written here, and the motion setting lasts for the
// running session only.
//
// The choice lives in the workspace page's own web storage, which the shell keeps in the
// workspace's web data folder of the user's application data.

export const DESKTOP_NOTIFICATIONS_KEY = 'quenbrastile.desktopNotifications';

// The part of the Web Storage API the preferences use.
export interface PreferenceStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The page's local storage, or null where the page may not use it.
function pageStore(): PreferenceStore | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Notifications are on unless the user turned them off: a missing, unreadable or unknown value
// gives the default.
export function loadDesktopNotifications(store: PreferenceStore | null = pageStore()): boolean {
  try {
    return store?.getItem(DESKTOP_NOTIFICATIONS_KEY) !== 'off';
  } catch {
    return true;
  }
}

// Keeps the choice for the next start. Storage that refuses the write (full, or switched off)
// leaves the choice in force for this run only; the switch itself still works.
export function saveDesktopNotifications(
  on: boolean,
  store: PreferenceStore | null = pageStore(),
): void {
  try {
    store?.setItem(DESKTOP_NOTIFICATIONS_KEY, on ? 'on' : 'off');
  } catch {
    // Nothing to tell the user: the setting applies now and simply is not remembered.
  }
}
