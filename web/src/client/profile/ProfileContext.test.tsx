import { ProfileProvider, useProfile } from './ProfileContext';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { WorkspaceApi } from '../workspace/context';
import { WorkspaceContext } from '../workspace/context';
import { dashboard, player, scriptedService } from './testing';

function Probe() {
  const profile = useProfile();
  return (
    <div>
      <button type="button" onClick={() => profile.track(player())}>
        track
      </button>
      <p>{`${profile.dashboardState} ${profile.dashboard?.pagination.total ?? '-'}`}</p>
    </div>
  );
}

describe('ProfileProvider', () => {
  it('tracks a profile, shows Overview and hands the dashboard to the views', async () => {
    const service = scriptedService({ dashboards: [dashboard()] });
    const navigate = vi.fn();
    render(
      <WorkspaceContext.Provider value={{ navigate } as unknown as WorkspaceApi}>
        <ProfileProvider options={{ request: service.request }}>
          <Probe />
        </ProfileProvider>
      </WorkspaceContext.Provider>,
    );
    expect(screen.getByText('idle -')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'track' }));
    expect(navigate).toHaveBeenCalledWith('overview');
    expect(screen.getByText('loading -')).toBeTruthy();
    await act(async () => {
      await Promise.resolve();
      await Promise.resolve();
    });
    expect(screen.getByText('ready 120')).toBeTruthy();
  });
});
