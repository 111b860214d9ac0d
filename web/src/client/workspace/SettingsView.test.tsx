import { fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../shared/testing/fakeBridge';
import { SettingsView } from './SettingsView';
import { WorkspaceContext } from './context';
import type { WorkspaceApi } from './context';

// The two settings held the way the workspace holds them: in its state, starting from its
// defaults (motion not reduced, desktop notifications on).
function WithSettings() {
  const [reducedMotion, setReducedMotion] = useState(false);
  const [desktopNotifications, setDesktopNotifications] = useState(true);
  const api = {
    reducedMotion,
    setReducedMotion,
    desktopNotifications,
    setDesktopNotifications,
  } as unknown as WorkspaceApi;
  return (
    <WorkspaceContext.Provider value={api}>
      <SettingsView />
      <output>{`motion ${String(reducedMotion)}, notifications ${String(desktopNotifications)}`}</output>
    </WorkspaceContext.Provider>
  );
}

const problem = () => screen.getByRole('alert').textContent;

describe('Settings view', () => {
  it('switches each setting on its own, showing its state in the button', () => {
    render(<WithSettings />);
    const motion = screen.getByRole('button', { name: 'Reduce celestial motion Off' });
    const notices = screen.getByRole('button', { name: 'Desktop notifications On' });
    expect(notices.getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(notices);
    expect(screen.getByRole('status').textContent).toBe('motion false, notifications false');
    expect(screen.getByRole('button', { name: 'Desktop notifications Off' })).toBe(notices);
    fireEvent.click(motion);
    expect(screen.getByRole('status').textContent).toBe('motion true, notifications false');
    expect(motion.getAttribute('aria-pressed')).toBe('true');
  });

  it.each([
    ['Open updates', 'updates'],
    ['About', 'about'],
    ['Website', 'website'],
    ['Privacy', 'privacy'],
    ['Terms', 'terms'],
    ['Help', 'help'],
  ])('asks the shell for its action from %s', async (name, action) => {
    const bridge = installFakeBridge({ desktop_action: () => null });
    render(<SettingsView />);
    fireEvent.click(screen.getByRole('button', { name }));
    await bridge.settle();
    expect(bridge.argsOf('desktop_action')).toEqual([{ action }]);
    expect(problem()).toBe('');
  });

  it('shows a failed action in the problem line and clears it on the next attempt', async () => {
    const bridge = installFakeBridge({
      desktop_action: () => {
        throw 'That window is gone.';
      },
    });
    render(<SettingsView />);
    fireEvent.click(screen.getByRole('button', { name: 'Privacy' }));
    await bridge.settle();
    expect(problem()).toBe('Quenbrastile could not open that action. Please try again.');

    bridge.handle('desktop_action', () => null);
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    expect(problem()).toBe('');
    await bridge.settle();
    expect(problem()).toBe('');
  });

  it('explains outside the desktop shell that the action needs the installed app', async () => {
    render(<SettingsView />);
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    expect(await screen.findByText(/installed Quenbrastile desktop app/)).toBeTruthy();
    expect(problem()).toBe('This action is available from the installed Quenbrastile desktop app.');
  });
});
