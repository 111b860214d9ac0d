import { describe, expect, it } from 'vitest';
import type { DesktopResponse } from '../../transport';
import { DesktopTransportError } from '../../transport';
import { CompanionController } from './controller';

const AS_OF = '2026-12-14T06:00:00.000Z';

const indexBody = {
  view: 'index',
  index: {
    asOf: AS_OF,
    cohorts: [
      { patch: '15.9', teams: 8, platform: 'EUW1' },
      { patch: '15.10', teams: 8, platform: 'EUW1' },
      { patch: '15.10', teams: 4, platform: 'NA1' },
    ],
  },
};

const overviewBody = (names: string[]) => ({
  view: 'overview',
  overview: {
    asOf: AS_OF,
    matches: 120,
    contributors: 44,
    champions: names.map((name, i) => ({
      id: 100 + i,
      name,
      iconPath: null,
      games: 50 - i,
      pickRate: 0.1,
      averagePlacement: 4,
    })),
  },
});

const detailBody = (marker: string) => ({
  view: 'detail',
  detail: {
    gamesWithAugments: 10,
    gamesWithItems: 9,
    augments: [{ id: 1, name: marker, category: 'Gold', iconPath: null, usageRate: 0.5, games: 5 }],
    items: [],
  },
});

interface Pending {
  path: string;
  resolve: (response: DesktopResponse) => void;
  reject: (error: unknown) => void;
}

// A fetch that keeps every request open until the test answers it.
function heldFetch() {
  const pending: Pending[] = [];
  const fetch = (path: string) =>
    new Promise<DesktopResponse>((resolve, reject) => pending.push({ path, resolve, reject }));
  const view = (p: Pending) => new URL(p.path, 'https://x.test').searchParams.get('view');
  const take = (name: string): Pending => {
    const found = pending.findIndex((p) => view(p) === name);
    if (found < 0) throw new Error(`no pending ${name} request in ${pending.map((p) => p.path)}`);
    return pending.splice(found, 1)[0] as Pending;
  };
  return { fetch, pending, take };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

async function answer(request: Pending, body: unknown, status = 200) {
  request.resolve({ status, body });
  await flush();
}

async function readyController(preferred: string | null = null) {
  const held = heldFetch();
  const controller = new CompanionController(preferred, held.fetch);
  controller.start();
  await answer(held.take('index'), indexBody);
  await answer(held.take('overview'), overviewBody(['Ahri', 'Zed']));
  return { controller, held };
}

describe('CompanionController chain', () => {
  it('loads index, overview and detail in turn with the queries in their fixed order', async () => {
    const held = heldFetch();
    const controller = new CompanionController('zed', held.fetch);
    controller.start();
    expect(held.pending.map((p) => p.path)).toEqual(['/api/desktop/v2/companion?view=index']);

    await answer(held.take('index'), indexBody);
    expect(controller.current).toMatchObject({
      selection: { patch: '15.10', teams: 8, platform: 'all' },
      viewState: 'loading',
    });
    const overview = held.take('overview');
    expect(overview.path).toBe(
      '/api/desktop/v2/companion?view=overview&asOf=2026-12-14T06%3A00%3A00.000Z&patch=15.10&teams=8&platform=all',
    );

    await answer(overview, overviewBody(['Ahri', 'Zed']));
    expect(controller.current).toMatchObject({
      viewState: 'ready',
      selectedChampion: 101,
      detailState: 'loading',
    });
    const detail = held.take('detail');
    expect(detail.path).toBe(
      '/api/desktop/v2/companion?view=detail&patch=15.10&teams=8&platform=all&champion=101&asOf=2026-12-14T06%3A00%3A00.000Z',
    );

    await answer(detail, detailBody('zed picks'));
    expect(controller.current.detailState).toBe('ready');
    expect(controller.current.detail?.augments[0]?.name).toBe('zed picks');
  });

  it.each([
    ['no cohorts', []],
    // A cohort that cannot be chosen counts as none, instead of a view that never finishes.
    [
      'only cohorts without a patch or a lobby size',
      [{ teams: 8, platform: 'EUW1' }, { patch: '15.9' }],
    ],
  ])('stops after the index when it has %s', async (_name, cohorts) => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    controller.start();
    await answer(held.take('index'), { view: 'index', index: { asOf: AS_OF, cohorts } });
    expect(controller.current).toMatchObject({ viewState: 'ready', selection: null });
    expect(controller.current.index?.cohorts).toEqual([]);
    expect(held.pending).toEqual([]);
  });

  it('leaves out champions and picks it cannot show', async () => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    controller.start();
    await answer(held.take('index'), indexBody);
    const overview = overviewBody(['Ahri']);
    overview.overview.champions.push({ id: 7 } as never, null as never);
    await answer(held.take('overview'), overview);
    const detail = detailBody('Jeweled');
    detail.detail.augments.push({ name: 3 } as never);
    await answer(held.take('detail'), detail);
    expect(controller.current.overview?.champions.map((c) => c.name)).toEqual(['Ahri']);
    expect(controller.current.detail?.augments.map((a) => a.name)).toEqual(['Jeweled']);
  });

  it('leaves the detail idle when the overview has no champions', async () => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    controller.start();
    await answer(held.take('index'), indexBody);
    await answer(held.take('overview'), overviewBody([]));
    expect(controller.current).toMatchObject({
      viewState: 'ready',
      selectedChampion: null,
      detailState: 'idle',
    });
    expect(held.pending).toEqual([]);
  });
});

describe('CompanionController failures', () => {
  const envelope = { error: { code: 'SAMPLE_GONE', message: 'The snapshot moved on.' } };
  const thrown = new DesktopTransportError('network', 'No connection.');

  it.each([
    ['index', 'a status with an envelope', 503, envelope, 'The snapshot moved on.'],
    [
      'index',
      'a status without one',
      500,
      {},
      'The read-only Dudod Izuzirezo data is unavailable.',
    ],
    [
      'index',
      'a wrong wrapper',
      200,
      { view: 'overview', overview: {} },
      'Dudod Izuzirezo returned an unexpected snapshot response.',
    ],
    [
      'index',
      'an index without cohorts',
      200,
      { view: 'index', index: { asOf: AS_OF } },
      'Dudod Izuzirezo returned an unexpected snapshot response.',
    ],
    ['overview', 'a status with an envelope', 404, envelope, 'The snapshot moved on.'],
    ['overview', 'a status without one', 502, null, 'That community sample is unavailable.'],
    [
      'overview',
      'a wrong wrapper',
      200,
      { view: 'detail', detail: {} },
      'Dudod Izuzirezo returned an unexpected sample response.',
    ],
  ])('%s request with %s fails the view', async (view, _name, status, body, problem) => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    controller.start();
    if (view === 'overview') await answer(held.take('index'), indexBody);
    await answer(held.take(view), body, status);
    expect(controller.current).toMatchObject({ viewState: 'error', problem });
  });

  it.each([
    ['index', thrown, 'No connection.'],
    ['index', 'not an error', 'Could not reach Dudod Izuzirezo.'],
    ['overview', thrown, 'No connection.'],
    ['overview', new Error('  '), 'Could not load this community sample.'],
  ])(
    'a thrown %s request shows its message or the fixed sentence',
    async (view, error, problem) => {
      const held = heldFetch();
      const controller = new CompanionController(null, held.fetch);
      controller.start();
      if (view === 'overview') await answer(held.take('index'), indexBody);
      held.take(view).reject(error);
      await flush();
      expect(controller.current).toMatchObject({ viewState: 'error', problem });
    },
  );

  it('keeps a detail failure inside the picks and retries the same champion', async () => {
    const { controller, held } = await readyController();
    await answer(held.take('detail'), { view: 'overview', overview: {} });
    expect(controller.current).toMatchObject({ viewState: 'ready', detailState: 'error' });

    controller.retryDetail();
    expect(controller.current.detailState).toBe('loading');
    const retry = held.take('detail');
    expect(retry.path).toContain('champion=100');
    await answer(retry, detailBody('again'));
    expect(controller.current.detailState).toBe('ready');
  });

  it('reloads everything from the index after "Try again"', async () => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    controller.start();
    await answer(held.take('index'), {}, 500);
    controller.reload();
    expect(controller.current).toMatchObject({ viewState: 'loading', index: null, problem: null });
    await answer(held.take('index'), indexBody);
    expect(held.take('overview').path).toContain('patch=15.10');
  });
});

describe('CompanionController stale answers', () => {
  it('ignores a late detail answer after the patch changed', async () => {
    const { controller, held } = await readyController();
    const lateDetail = held.take('detail');
    controller.choosePatch('15.9');
    expect(controller.current).toMatchObject({
      selection: { patch: '15.9', teams: 8, platform: 'all' },
      overview: null,
      viewState: 'loading',
      detailState: 'idle',
    });
    await answer(lateDetail, detailBody('old patch'));
    expect(controller.current).toMatchObject({ detail: null, detailState: 'idle' });

    await answer(held.take('overview'), overviewBody(['Lux']));
    await answer(held.take('detail'), detailBody('new patch'));
    expect(controller.current.detail?.augments[0]?.name).toBe('new patch');
  });

  it('keeps the overview of the newest selection when an older one answers last', async () => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    controller.start();
    await answer(held.take('index'), indexBody);
    const first = held.take('overview');
    controller.chooseTeams(4);
    controller.chooseRegion('NA1');
    const latest = held.pending.at(-1) as Pending;
    expect(latest.path).toContain('teams=4&platform=NA1');
    await answer(latest, overviewBody(['Newest']));
    await answer(first, overviewBody(['Oldest']));
    expect(controller.current.overview?.champions[0]?.name).toBe('Newest');
  });

  it('ignores the detail of a champion the user moved away from', async () => {
    const { controller, held } = await readyController();
    const first = held.take('detail');
    controller.chooseChampion(101);
    const second = held.take('detail');
    await answer(second, detailBody('zed'));
    await answer(first, detailBody('ahri'));
    expect(controller.current).toMatchObject({ selectedChampion: 101, detailState: 'ready' });
    expect(controller.current.detail?.augments[0]?.name).toBe('zed');
  });

  it('drops every answer once the view is left', async () => {
    const held = heldFetch();
    const controller = new CompanionController(null, held.fetch);
    const seen: unknown[] = [];
    controller.subscribe((state) => seen.push(state));
    controller.start();
    controller.dispose();
    await answer(held.take('index'), indexBody);
    expect(seen).toEqual([]);
    expect(held.pending).toEqual([]);
  });

  it('opens the preferred champion again when it changes while the view is open', async () => {
    const { controller, held } = await readyController();
    held.take('detail');
    controller.setPreferredChampion('ZED');
    await answer(held.take('overview'), overviewBody(['Ahri', 'Zed']));
    expect(controller.current.selectedChampion).toBe(101);
  });
});
