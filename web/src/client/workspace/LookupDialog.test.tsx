import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it, vi } from 'vitest';
import { held, installFakeBridge } from '../../shared/testing/fakeBridge';
import { emptyProfile, ProfileContext } from '../profile/ProfileContext';
import type { TrackedPlayer } from '../profile/types';
import { LookupDialog } from './LookupDialog';

const PLAYER: TrackedPlayer = {
  puuid: 'puuid-1',
  gameName: 'Faker',
  tagLine: 'KR1',
  platform: 'kr',
  region: 'asia',
  profileIconUrl: null,
  lastSyncedAt: null,
  isDemo: false,
};

// The dialog as the workspace holds it: open at first, closed by the dialog, opened again from
// outside (here a button standing in for the header's "Riot ID").
function Harness({ track }: { track: (player: TrackedPlayer) => void }) {
  const [open, setOpen] = useState(true);
  return (
    <ProfileContext.Provider value={{ ...emptyProfile, track }}>
      <button type="button" onClick={() => setOpen(true)}>
        Reopen
      </button>
      <LookupDialog open={open} onClose={() => setOpen(false)} />
    </ProfileContext.Provider>
  );
}

function setup() {
  const track = vi.fn<(player: TrackedPlayer) => void>();
  render(<Harness track={track} />);
  return { track };
}

const field = () => screen.getByRole<HTMLInputElement>('textbox', { name: 'Riot ID' });
const region = () => screen.getByRole<HTMLSelectElement>('combobox', { name: 'Region' });
const submitButton = () => screen.getByRole('button', { name: /Open profile|Looking up…/ });
const problem = () => screen.getByRole('alert').textContent;

function lookUp(riotId: string, platform?: string) {
  fireEvent.input(field(), { target: { value: riotId } });
  if (platform !== undefined) fireEvent.change(region(), { target: { value: platform } });
  fireEvent.click(submitButton());
}

describe('Riot ID lookup dialog', () => {
  it('opens with its texts, every platform and Europe West chosen, focusing the Riot ID', async () => {
    setup();
    const dialog = screen.getByRole('dialog', { name: 'Track an Arena profile' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.textContent).toContain('Riot ID lookup');
    expect(dialog.textContent).toContain(
      'Choose the Riot platform where this account plays. Your community account is separate from the profile you track here.',
    );
    expect(field().placeholder).toBe('GameName#TAG');
    expect(field().getAttribute('autocomplete')).toBe('off');
    // Spell checking is switched off through the element's property, which jsdom lacks; the
    // end-to-end test reads it in the real web view.
    expect(Array.from(region().options, (option) => option.value)).toEqual([
      'na1',
      'br1',
      'la1',
      'la2',
      'euw1',
      'eun1',
      'tr1',
      'ru',
      'me1',
      'kr',
      'jp1',
      'oc1',
      'ph2',
      'sg2',
      'th2',
      'tw2',
      'vn2',
    ]);
    expect(region().selectedOptions[0]?.textContent).toBe('EUW · Europe West');
    expect(screen.getByRole('button', { name: 'Close Riot ID lookup' })).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(field()));
  });

  it('asks for a Riot ID when the field holds only spaces, without calling the service', () => {
    const bridge = installFakeBridge();
    setup();
    lookUp('   ');
    expect(problem()).toBe('Enter a Riot ID, including its #tag.');
    expect(bridge.calls).toEqual([]);
  });

  it('tracks the found player, clears the field and closes', async () => {
    const bridge = installFakeBridge({
      desktop_request: () => ({ status: 200, body: { player: PLAYER } }),
    });
    const { track } = setup();
    lookUp('  Faker#KR1 ', 'kr');
    await bridge.settle();

    expect(bridge.argsOf('desktop_request')).toEqual([
      {
        request: {
          method: 'POST',
          path: '/api/player/lookup',
          body: { riotId: 'Faker#KR1', platform: 'kr' },
        },
      },
    ]);
    expect(track).toHaveBeenCalledWith(PLAYER);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Reopen' }));
    expect(field().value).toBe('');
    // The region stays as chosen for the next lookup.
    expect(region().value).toBe('kr');
  });

  it('disables every control while the lookup is in flight, and nothing closes it', async () => {
    const answer = held();
    const bridge = installFakeBridge({ desktop_request: () => answer.promise });
    setup();
    lookUp('Faker#KR1');
    await bridge.settle();

    const dialog = screen.getByRole('dialog');
    const controls = Array.from(dialog.querySelectorAll('button, input, select'));
    expect(controls).toHaveLength(5);
    expect(controls.every((control) => (control as HTMLButtonElement).disabled)).toBe(true);
    expect(submitButton().textContent).toBe(' Looking up…');
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(dialog.parentElement as HTMLElement);
    expect(screen.getByRole('dialog')).toBeTruthy();

    answer.resolve({ status: 404, body: null });
    await bridge.settle();
    expect(submitButton().textContent).toBe(' Open profile');
    expect(controls.some((control) => (control as HTMLButtonElement).disabled)).toBe(false);
  });

  it.each([
    [
      'the envelope message of a 404',
      () => ({ status: 404, body: { error: { code: 'NOT_FOUND', message: 'No such summoner.' } } }),
      'No such summoner.',
    ],
    [
      'its own sentence for a refusal without an envelope',
      () => ({ status: 502, body: { detail: 'upstream' } }),
      'This Riot ID could not be found. Check its region and try again.',
    ],
    [
      'its own sentence for a success without a player',
      () => ({ status: 200, body: { player: { gameName: 'Faker' } } }),
      'This Riot ID could not be found. Check its region and try again.',
    ],
    [
      'the transport sentence when the bridge call fails',
      () => {
        throw 'socket closed';
      },
      'Quenbrastile could not reach the service. Check your connection and try again.',
    ],
  ])('shows %s and keeps the dialog open', async (_case, handler, message) => {
    const bridge = installFakeBridge({ desktop_request: handler });
    const { track } = setup();
    lookUp('Faker#KR1');
    await bridge.settle();
    expect(problem()).toBe(message);
    expect(track).not.toHaveBeenCalled();
    expect(field().value).toBe('Faker#KR1');
  });

  it('shows the transport sentence outside the desktop shell', async () => {
    setup();
    lookUp('Faker#KR1');
    await waitFor(() =>
      expect(problem()).toBe(
        `The Quenbrastile desktop bridge is unavailable. Open this screen in the ${__QB_SETTINGS__.platformName} app.`,
      ),
    );
  });

  it('closes on Escape, keeping the typed Riot ID but not the problem', () => {
    setup();
    lookUp('   ');
    expect(problem()).not.toBe('');
    fireEvent.input(field(), { target: { value: 'Faker#KR' } });

    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Reopen' }));
    expect(field().value).toBe('Faker#KR');
    expect(problem()).toBe('');
  });

  it('closes on a press on the backdrop, not on the dialog, and from Cancel and the close button', () => {
    setup();
    const dialog = screen.getByRole('dialog');
    fireEvent.mouseDown(dialog);
    fireEvent.mouseDown(field());
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.mouseDown(dialog.parentElement as HTMLElement);
    expect(screen.queryByRole('dialog')).toBeNull();

    for (const name of ['Cancel', 'Close Riot ID lookup']) {
      fireEvent.click(screen.getByRole('button', { name: 'Reopen' }));
      fireEvent.click(screen.getByRole('button', { name }));
      expect(screen.queryByRole('dialog')).toBeNull();
    }
  });

  it('wraps Tab and Shift+Tab through the enabled controls at both ends', () => {
    setup();
    const close = screen.getByRole('button', { name: 'Close Riot ID lookup' });
    const submit = submitButton();

    submit.focus();
    fireEvent.keyDown(submit, { key: 'Tab' });
    expect(document.activeElement).toBe(close);

    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(submit);

    // Focus that escaped the dialog (to the page behind it) comes back in at the near end.
    const outside = screen.getByRole('button', { name: 'Reopen' });
    outside.focus();
    fireEvent.keyDown(outside, { key: 'Tab' });
    expect(document.activeElement).toBe(close);

    // In the middle the browser's own order applies.
    field().focus();
    const middle = fireEvent.keyDown(field(), { key: 'Tab' });
    expect(middle).toBe(true);
    expect(document.activeElement).toBe(field());
  });
});
