import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { DesktopRequest } from '../../transport';
import { installFakeBridge } from '../../../shared/testing/fakeBridge';
import { CompanionView } from './CompanionView';

const AS_OF = '2026-12-14T06:00:00.000Z';

const index = {
  asOf: AS_OF,
  cohorts: [
    { patch: '15.9', teams: 8, platform: 'EUW1' },
    { patch: '15.10', teams: 4, platform: 'KR' },
    { patch: '15.10', teams: 8, platform: 'EUW1' },
    { patch: '15.10', teams: 8, platform: 'NA1' },
  ],
};

const champion = (id: number, name: string, games: number) => ({
  id,
  name,
  iconPath: null,
  games,
  pickRate: 0.25,
  averagePlacement: 3.456,
});

const usage = (count: number, prefix: string) =>
  Array.from({ length: count }, (_, i) => ({
    id: i + 1,
    name: `${prefix} ${i + 1}`,
    category: 'Prismatic',
    iconPath: null,
    usageRate: 0.5 - i * 0.01,
    games: 40 - i,
  }));

interface Script {
  index?: { status: number; body: unknown };
  champions?: ReturnType<typeof champion>[];
}

function serve(script: Script = {}) {
  return installFakeBridge({
    desktop_request: ({ request }: { request: DesktopRequest }) => {
      const query = new URL(request.path, 'https://x.test').searchParams;
      switch (query.get('view')) {
        case 'index':
          return script.index ?? { status: 200, body: { view: 'index', index } };
        case 'overview':
          return {
            status: 200,
            body: {
              view: 'overview',
              overview: {
                asOf: AS_OF,
                matches: 12_345,
                contributors: 321,
                champions: script.champions ?? [
                  champion(103, 'Ahri', 140),
                  champion(21, 'Miss Fortune', 90),
                  champion(238, 'Zed', 1),
                ],
              },
            },
          };
        default:
          return {
            status: 200,
            body: {
              view: 'detail',
              detail: {
                gamesWithAugments: 130,
                gamesWithItems: 128,
                augments: usage(15, `Augment of ${query.get('champion')}`),
                items: [],
              },
            },
          };
      }
    },
  });
}

const paths = (bridge: ReturnType<typeof installFakeBridge>) =>
  bridge.argsOf('desktop_request').map(({ request }) => request.path);

describe('CompanionView', () => {
  it('opens the preferred champion with its picks, twelve rows at most', async () => {
    const bridge = serve();
    render(<CompanionView preferredChampion="miss fortune" />);
    expect(screen.getByRole('status').textContent).toContain('Loading the Dudod Izuzirezo sample…');
    await bridge.settle();

    expect(screen.getByRole('heading', { name: 'Dudod Izuzirezo' })).toBeTruthy();
    expect(screen.getByText('321')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Miss Fortune' })).toBeTruthy();
    expect(
      screen.getByText(/90 champion games · 25% pick rate · 3\.46 average placement/),
    ).toBeTruthy();
    expect(screen.getByRole('button', { name: /Miss Fortune/, pressed: true })).toBeTruthy();
    expect(paths(bridge).at(-1)).toContain('&champion=21&');

    const augments = screen.getByRole('region', { name: 'Augments (130 coverage)' });
    expect(within(augments).getAllByRole('listitem')).toHaveLength(12);
    const items = screen.getByRole('region', { name: 'Final items (128 coverage)' });
    expect(within(items).getByText('No recorded usage in this sample.')).toBeTruthy();
  });

  it('reloads the sample for a new patch, lobby format and region', async () => {
    const bridge = serve();
    render(<CompanionView preferredChampion={null} />);
    await bridge.settle();
    const select = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
    expect(Array.from(select('Patch').options).map((option) => option.textContent)).toEqual([
      '15.10',
      '15.9',
    ]);
    expect(select('Lobby format').value).toBe('8');
    expect(Array.from(select('Region').options).map((option) => option.textContent)).toEqual([
      'All sampled regions',
      'EUW1',
      'NA1',
    ]);

    fireEvent.change(select('Region'), { target: { value: 'NA1' } });
    expect(screen.getByRole('status').textContent).toBe('Preparing the Companion sample…');
    await bridge.settle();
    expect(paths(bridge).at(-2)).toContain('patch=15.10&teams=8&platform=NA1');

    fireEvent.change(select('Lobby format'), { target: { value: '4' } });
    await bridge.settle();
    expect(select('Region').value).toBe('all');
    expect(paths(bridge).at(-2)).toContain('patch=15.10&teams=4&platform=all');

    fireEvent.change(select('Patch'), { target: { value: '15.9' } });
    await bridge.settle();
    expect(paths(bridge).at(-2)).toContain('patch=15.9&teams=8&platform=all');
    expect(screen.getByRole('heading', { name: 'Ahri' })).toBeTruthy();
  });

  it('filters the champion list and opens another champion', async () => {
    const bridge = serve();
    render(<CompanionView preferredChampion={null} />);
    await bridge.settle();
    const search = screen.getByRole('searchbox', { name: 'Search champions' });
    fireEvent.input(search, { target: { value: ' ZE ' } });
    expect(screen.queryByRole('button', { name: /Ahri/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Zed/ }));
    await bridge.settle();
    expect(screen.getByRole('heading', { name: 'Zed' })).toBeTruthy();
    expect(screen.getByText('Augment of 238 1')).toBeTruthy();

    fireEvent.input(search, { target: { value: 'nobody' } });
    expect(screen.getByText('No champions match that search.')).toBeTruthy();
  });

  it('shows the error card with the service message and loads again from the index', async () => {
    const bridge = serve({
      index: { status: 503, body: { error: { code: 'DOWN', message: 'Sampling is paused.' } } },
    });
    render(<CompanionView preferredChampion={null} />);
    await bridge.settle();
    expect(
      screen.getByRole('heading', { name: 'Dudod Izuzirezo could not load this sample' }),
    ).toBeTruthy();
    expect(screen.getByText('Sampling is paused.')).toBeTruthy();

    bridge.handle('desktop_request', () => ({
      status: 200,
      body: { view: 'index', index: { asOf: AS_OF, cohorts: [] } },
    }));
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await bridge.settle();
    expect(
      screen.getByRole('heading', { name: 'No verified Dudod Izuzirezo sample yet' }),
    ).toBeTruthy();
    expect(paths(bridge)).toEqual([
      '/api/desktop/v2/companion?view=index',
      '/api/desktop/v2/companion?view=index',
    ]);
    expect(screen.getByRole('button', { name: 'Check again' })).toBeTruthy();
  });

  it('says so when the sample has no champions', async () => {
    const bridge = serve({ champions: [] });
    render(<CompanionView preferredChampion="Ahri" />);
    await bridge.settle();
    expect(screen.getByRole('heading', { name: 'No champion observations' })).toBeTruthy();
    expect(screen.getByText('0 sampled')).toBeTruthy();
  });

  it('shows the picks failure with a retry for the same champion', async () => {
    const bridge = serve();
    bridge.handle('desktop_request', ({ request }) => {
      if (request.path.includes('view=index'))
        return { status: 200, body: { view: 'index', index } };
      if (request.path.includes('view=overview')) {
        return {
          status: 200,
          body: {
            view: 'overview',
            overview: {
              asOf: AS_OF,
              matches: 1,
              contributors: 1,
              champions: [champion(1, 'Annie', 3)],
            },
          },
        };
      }
      return { status: 500, body: null };
    });
    render(<CompanionView preferredChampion={null} />);
    await bridge.settle();
    expect(screen.getByRole('heading', { name: 'Picks unavailable' })).toBeTruthy();
    expect(
      screen.getByText('The sample changed or this champion’s pick data could not be read.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await bridge.settle();
    expect(paths(bridge).filter((path) => path.includes('view=detail'))).toHaveLength(2);
  });
});
