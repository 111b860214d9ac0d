// The startup card's behaviour. It asks the native side to check for updates and open the
// workspace; what opens next is decided natively, so the page only tells success from failure.
import { invoke } from '../shared/bridge';

function required<T extends HTMLElement>(selector: string): T {
  const element = document.querySelector<T>(selector);
  if (element === null) {
    throw new Error(`The startup interface is missing ${selector}.`);
  }
  return element;
}

// Wires the startup card in the current document and runs the first attempt. Returns a function
// that removes the page's listeners, for tests that start the page more than once.
export function startStartupPage(): () => void {
  const status = required<HTMLParagraphElement>('#startup-status');
  const retryButton = required<HTMLButtonElement>('#retry-button');
  const retryLabel = required<HTMLSpanElement>('#retry-label');
  const websiteButton = required<HTMLButtonElement>('#open-website-button');
  const listeners = new AbortController();

  // Set while `retry_connection` is in flight; a second attempt is refused meanwhile.
  let attemptInFlight = false;

  // Focus moves after the frame in which the buttons changed, once a button that has just been
  // enabled can take it.
  function focusLater(button: HTMLButtonElement): void {
    requestAnimationFrame(() => button.focus());
  }

  function enterConnecting(): void {
    status.dataset['state'] = 'connecting';
    status.textContent = 'Checking for updates…';
    retryButton.disabled = true;
    retryButton.dataset['loading'] = 'true';
    retryLabel.textContent = 'Opening…';
    focusLater(websiteButton);
  }

  function enterOffline(): void {
    status.dataset['state'] = 'offline';
    status.textContent = 'Quenbrastile could not open the workspace. Please try again.';
    retryButton.disabled = false;
    retryButton.dataset['loading'] = 'false';
    retryLabel.textContent = 'Retry';
    focusLater(retryButton);
  }

  async function attempt(): Promise<void> {
    if (attemptInFlight) return;
    attemptInFlight = true;
    enterConnecting();
    try {
      await invoke('retry_connection');
      // The native side now replaces this window; the button stays disabled until it does.
      status.textContent = 'Quenbrastile is up to date. Opening…';
    } catch {
      // Whatever the reason (no network, no service, a failed update check, no shell), the
      // user can only try again, so the native wording is not shown.
      enterOffline();
    } finally {
      attemptInFlight = false;
    }
  }

  // Only the status line reports a failure here: an attempt that is still running goes on.
  async function openWebsite(): Promise<void> {
    websiteButton.disabled = true;
    try {
      await invoke('open_website');
    } catch {
      status.dataset['state'] = 'offline';
      status.textContent = 'The website could not be opened. Please try again.';
    } finally {
      websiteButton.disabled = false;
    }
  }

  const { signal } = listeners;
  // A disabled button receives no clicks from the user, but a synthetic click still arrives
  // when the page is driven by script; after a success the button must stay inert either way.
  retryButton.addEventListener(
    'click',
    () => {
      if (!retryButton.disabled) void attempt();
    },
    { signal },
  );
  websiteButton.addEventListener('click', () => void openWebsite(), { signal });
  window.addEventListener(
    'online',
    () => {
      if (status.dataset['state'] === 'offline') void attempt();
    },
    { signal },
  );

  void attempt();
  return () => listeners.abort();
}
