import { invoke } from '../shared/bridge';
import './style.css';

function required<T extends HTMLElement>(selector: string): T {
  const element = document.querySelector<T>(selector);
  if (element === null) {
    throw new Error(`The startup interface is missing ${selector}.`);
  }
  return element;
}

const status = required<HTMLParagraphElement>('#startup-status');
const retryButton = required<HTMLButtonElement>('#retry-button');
const retryLabel = required<HTMLSpanElement>('#retry-label');
const websiteButton = required<HTMLButtonElement>('#open-website-button');

let attemptInFlight = false;

function enterConnecting(): void {
  status.dataset['state'] = 'connecting';
  status.textContent = 'Checking for updates…';
  retryButton.disabled = true;
  retryButton.dataset['loading'] = 'true';
  retryLabel.textContent = 'Opening…';
  requestAnimationFrame(() => websiteButton.focus());
}

function enterOffline(): void {
  status.dataset['state'] = 'offline';
  status.textContent = 'Quenbrastile could not open the workspace. Please try again.';
  retryButton.disabled = false;
  retryButton.dataset['loading'] = 'false';
  retryLabel.textContent = 'Retry';
  requestAnimationFrame(() => retryButton.focus());
}

// One attempt at a time: the native side decides what opens next and replaces this window on
// success, so the page only tells success from failure.
async function attempt(): Promise<void> {
  if (attemptInFlight) return;
  attemptInFlight = true;
  enterConnecting();
  try {
    await invoke('retry_connection');
    status.textContent = 'Quenbrastile is up to date. Opening…';
  } catch {
    enterOffline();
  } finally {
    attemptInFlight = false;
  }
}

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

retryButton.addEventListener('click', () => void attempt());
websiteButton.addEventListener('click', () => void openWebsite());
window.addEventListener('online', () => {
  if (status.dataset['state'] === 'offline') void attempt();
});

void attempt();
