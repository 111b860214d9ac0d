import { fireEvent, render, screen } from '@testing-library/preact';
import { Inbox } from 'lucide-preact';
import { describe, expect, it, vi } from 'vitest';
import { EmptyPanel, ErrorPanel, LoadingPanel } from './panels';

describe('state panels', () => {
  it('announces loading politely, with the default text unless a view passes its own', () => {
    const { rerender } = render(<LoadingPanel />);
    expect(screen.getByRole('status').textContent).toBe('Loading your Arena data…');
    expect(screen.getByRole('status').getAttribute('aria-live')).toBe('polite');
    rerender(<LoadingPanel text="Loading matches…" />);
    expect(screen.getByRole('status').textContent).toBe('Loading matches…');
  });

  it('offers a retry on an error only when the view passes one', () => {
    const retry = vi.fn();
    const { rerender } = render(<ErrorPanel message="The service is resting." />);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Something could not loadThe service is resting.');
    expect(screen.queryByRole('button')).toBeNull();

    rerender(<ErrorPanel heading="Matches are missing" message="Gone." onRetry={retry} />);
    expect(screen.getByRole('heading').textContent).toBe('Matches are missing');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it('shows an empty state with its heading and the content the view gives', () => {
    render(
      <EmptyPanel icon={Inbox} heading="No matches yet">
        <p>Play a game of Arena.</p>
      </EmptyPanel>,
    );
    expect(screen.getByRole('heading', { name: 'No matches yet' })).toBeTruthy();
    expect(screen.getByText('Play a game of Arena.')).toBeTruthy();
  });
});
