import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../shared/testing/fakeBridge';
import { SettingsView } from './SettingsView';

const problem = () => screen.getByRole('alert').textContent;

describe('Settings view', () => {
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
