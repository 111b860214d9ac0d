import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { ProfileApi } from '../../profile/ProfileContext';
import { ProfileContext, emptyProfile } from '../../profile/ProfileContext';
import type { Dashboard, VorlithRecord } from '../../profile/types';
import { VorlithView } from './VorlithView';

const vorlith: VorlithRecord = {
  tier: { name: 'Kindled Nebula' },
  nextTier: { name: 'Bright Pulsar', minimumResonance: 1500 },
  resonance: 1320,
  achievements: [
    {
      id: 'first-light',
      name: 'First Light',
      description: 'Win an Arena match.',
      apex: false,
      unlocked: true,
      current: 9,
      target: 1,
      progressLabel: 'wins',
    },
    {
      id: 'steady-orbit',
      name: 'Steady Orbit',
      description: 'Store 250 Arena matches.',
      apex: false,
      unlocked: false,
      current: 180,
      target: 250,
      progressLabel: 'matches',
    },
    // The apex's own flag says unlocked; the card follows the record's singularity flag.
    {
      id: 'the-singularity',
      name: 'The Singularity',
      description: 'Win with 30 champions.',
      apex: true,
      unlocked: true,
      current: 31,
      target: 30,
      progressLabel: 'champions',
    },
  ],
  singularityUnlocked: false,
};

function renderView(profile: Partial<ProfileApi>) {
  render(
    <ProfileContext.Provider value={{ ...emptyProfile, ...profile }}>
      <VorlithView />
    </ProfileContext.Provider>,
  );
}

const withVorlith = (record: VorlithRecord | null) =>
  ({ vorlith: record, analytics: { allChampions: [] } }) as unknown as Dashboard;

describe('VorlithView', () => {
  it('shows tier, resonance, the milestone path and the apex', () => {
    renderView({ dashboard: withVorlith(vorlith), dashboardState: 'ready' });
    expect(screen.getByRole('heading', { name: 'Kindled Nebula' })).toBeTruthy();
    expect(
      screen.getByText('1,320 resonance · 1 of 2 milestones awakened · 180 to Bright Pulsar.'),
    ).toBeTruthy();
    const bars = screen.getAllByRole('progressbar');
    expect(bars.map((bar) => bar.getAttribute('aria-valuenow'))).toEqual(['100', '72']);
    expect(screen.getByText('180 / 250 matches')).toBeTruthy();
    const apex = screen.getByRole('article', { name: 'The Singularity' });
    expect(apex.className).toBe('card singularity-card');
    expect(apex.textContent).toContain('30 / 30 champions');
  });

  it('highlights the apex when the singularity is unlocked', () => {
    renderView({
      dashboard: withVorlith({ ...vorlith, singularityUnlocked: true }),
      dashboardState: 'ready',
    });
    expect(screen.getByRole('article', { name: 'The Singularity' }).className).toBe(
      'card singularity-card is-unlocked',
    );
  });

  it('waits for the server record without estimating anything', () => {
    renderView({ dashboard: withVorlith(null), dashboardState: 'ready' });
    expect(
      screen.getByRole('heading', { name: 'Progress is waiting for the desktop contract' }),
    ).toBeTruthy();
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it('offers a retry when the dashboard failed', () => {
    const retryDashboard = vi.fn();
    renderView({ dashboardState: 'error', dashboardProblem: 'Profile gone.', retryDashboard });
    expect(screen.getByRole('heading', { name: 'Vorlith is unavailable' })).toBeTruthy();
    expect(screen.getByText('Profile gone.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(retryDashboard).toHaveBeenCalled();
  });
});
