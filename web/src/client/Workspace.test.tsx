import { render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { Workspace } from './Workspace';

describe('Workspace', () => {
  it('lists the views in the sidebar in display order, each linking to its route', () => {
    render(<Workspace loadRealtime={vi.fn()} inShell={false} />);
    const nav = screen.getByRole('navigation', { name: 'Workspace' });
    const links = within(nav).getAllByRole('link');
    expect(links.map((link) => [link.textContent, link.getAttribute('href')])).toEqual([
      ['Overview', '#overview'],
      ['Match history', '#history'],
      ['Champion record', '#champions'],
      ['Vorlith', '#vorlith'],
      ['Dudod Izuzirezo', '#companion'],
      ['Rizod IdevaBeta', '#queue'],
      ['My accountBeta', '#account'],
    ]);
  });

  it('keeps settings out of the view list, with its own link to the settings route', () => {
    render(<Workspace loadRealtime={vi.fn()} inShell={false} />);
    const settings = screen.getByRole('link', { name: 'Settings' });
    expect(settings.getAttribute('href')).toBe('#settings');
    expect(screen.getByRole('navigation', { name: 'Workspace' }).contains(settings)).toBe(false);
  });
});
