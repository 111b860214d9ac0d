// Keeps keyboard focus inside a modal dialog: Tab and Shift+Tab cycle through the dialog's
// enabled buttons, inputs and selects and wrap at both ends.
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
