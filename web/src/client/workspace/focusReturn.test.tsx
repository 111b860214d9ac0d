// A dialog gives keyboard focus back to the control that opened it, and, when that control went
// away while the dialog was open, to the place the workspace names instead.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it, vi } from 'vitest';
import { emptyProfile, ProfileContext } from '../profile/ProfileContext';
import { dashboard, matchRow } from '../profile/testing';
import type { MatchRow } from '../profile/types';
import { MatchDetailsDialog } from '../views/history/MatchDetailsDialog';
import { LookupDialog } from './LookupDialog';

function MatchHarness() {
  const [selectedMatch, setSelected] = useState<MatchRow | null>(null);
  return (
    <ProfileContext.Provider
      value={{
        ...emptyProfile,
        player: dashboard().player,
        selectedMatch,
        detailsState: 'loading',
        openMatch: setSelected,
        closeMatch: () => setSelected(null),
      }}
    >
      <button type="button" onClick={() => setSelected(matchRow())}>
        Ahri row
      </button>
      <button type="button">Next</button>
      <MatchDetailsDialog />
    </ProfileContext.Provider>
  );
}

function LookupHarness({ keepOpener }: { keepOpener: boolean }) {
  const [open, setOpen] = useState(false);
  const [opener, setOpener] = useState(true);
  return (
    <ProfileContext.Provider value={{ ...emptyProfile, track: vi.fn() }}>
      <main class="workspace-content" tabIndex={0}>
        {opener && (
          <button type="button" onClick={() => setOpen(true)}>
            Look up Riot ID
          </button>
        )}
      </main>
      <LookupDialog
        open={open}
        onClose={() => {
          if (!keepOpener) setOpener(false);
          setOpen(false);
        }}
      />
    </ProfileContext.Provider>
  );
}

const button = (name: string) => screen.getByRole<HTMLButtonElement>('button', { name });

describe('focus return from dialogs', () => {
  it('moves focus into the match dialog, keeps Tab inside and returns to the row on close', () => {
    render(<MatchHarness />);
    button('Ahri row').focus();
    fireEvent.click(button('Ahri row'));
    const close = button('Close match details');
    expect(document.activeElement).toBe(close);

    // The only control inside: Tab and Shift+Tab both stay on it instead of reaching the page.
    fireEvent.keyDown(close, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(close);

    fireEvent.click(close);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(button('Ahri row'));
  });

  it.each([
    ['the opener when it is still there', true, () => button('Look up Riot ID')],
    ['the content area when the opener went away', false, () => document.querySelector('main')],
  ])('returns focus from the lookup dialog to %s', async (_case, keepOpener, expected) => {
    render(<LookupHarness keepOpener={keepOpener} />);
    button('Look up Riot ID').focus();
    fireEvent.click(button('Look up Riot ID'));
    const field = screen.getByRole('textbox', { name: 'Riot ID' });
    await waitFor(() => expect(document.activeElement).toBe(field));

    act(() => {
      fireEvent.keyDown(document, { key: 'Escape' });
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(expected());
  });
});
