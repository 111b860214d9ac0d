// Keeps keyboard focus inside a modal dialog: Tab and Shift+Tab cycle through the dialog's
// enabled buttons, inputs and selects and wrap at both ends.
import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'button, input, select';

function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (element) => !(element as HTMLButtonElement).disabled && element.tabIndex >= 0,
  );
}

// Handles one key press; returns true when it moved focus itself. Only a press that would leave
// the dialog (or that starts outside it) is taken over, so the browser's own order applies
// everywhere in between.
export function trapTab(event: KeyboardEvent, container: HTMLElement): boolean {
  if (event.key !== 'Tab') return false;
  const controls = focusableIn(container);
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (first === undefined || last === undefined) {
    // Every control is disabled (a request is in flight): focus has nowhere to go inside.
    event.preventDefault();
    return true;
  }
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && controls.includes(active);
  if (event.shiftKey && (!inside || active === first)) {
    event.preventDefault();
    last.focus();
    return true;
  }
  if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

// Remembers the element that had focus when a dialog or panel opened and gives focus back to it
// when it closes, so that a keyboard user goes on from where they were. Call it before the hook
// that moves focus into the dialog, so that the opener is read first. When the opener went away
// meanwhile (the lookup replaced the card that opened it), focus goes to the fallback, if any.
export function useFocusReturn(open: boolean, fallback?: () => HTMLElement | null): void {
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  useEffect(() => {
    if (!open) return undefined;
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    return () => {
      const target =
        opener !== null && opener.isConnected ? opener : (fallbackRef.current?.() ?? null);
      target?.focus();
    };
  }, [open]);
}
