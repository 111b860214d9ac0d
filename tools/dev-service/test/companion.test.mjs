import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { devService } from '../testing/harness.mjs';

const kAnchor = '2026-03-01T12:00:00Z';
const kAsOf = '2026-03-01T06:00:00.000Z';
let svc;
before(async () => {
  svc = await devService({ args: ['--reset', '--anchor', kAnchor] });
});
after(async () => {
  await svc?.stop();
});

const companion = (pairs) => svc.api('GET', `/api/desktop/v2/companion?${new URLSearchParams(pairs)}`);
const overview = (patch, teams, platform, asOf = kAsOf) =>
  companion([['view', 'overview'], ['asOf', asOf], ['patch', patch], ['teams', String(teams)], ['platform', platform]]);
const detail = (patch, teams, platform, champion, asOf = kAsOf) =>
  companion([['view', 'detail'], ['patch', patch], ['teams', String(teams)], ['platform', platform],
    ['champion', String(champion)], ['asOf', asOf]]);

describe('companion index', () => {
  test('names the snapshot and cohorts over several patches, lobby sizes and upper-case regions', async () => {
    const res = await companion([['view', 'index']]);
    assert.equal(res.status, 200);
    assert.equal(res.body.view, 'index');
    assert.equal(res.body.index.asOf, kAsOf);
    const { cohorts } = res.body.index;
    assert.deepEqual([...new Set(cohorts.map((c) => c.patch))].sort(), ['15.10', '15.8', '15.9']);
    assert.deepEqual([...new Set(cohorts.map((c) => c.teams))].sort(), [4, 8]);
    for (const c of cohorts) assert.match(c.platform, /^[A-Z0-9]{2,6}$/);
    assert.deepEqual(Object.keys(cohorts[0]).sort(), ['patch', 'platform', 'teams']);
  });
});

describe('companion overview', () => {
  test('lists the sampled champions by games with icons from the stand-in, the same on every call', async () => {
    const first = await overview('15.10', 8, 'EUW1');
    assert.equal(first.status, 200);
    assert.equal(first.body.view, 'overview');
    const sample = first.body.overview;
    assert.equal(sample.asOf, kAsOf);
    assert.ok(sample.matches > 0 && sample.contributors > 0 && sample.contributors < sample.matches);
    assert.ok(sample.champions.length > 30);
    for (const [i, c] of sample.champions.entries()) {
      assert.ok(c.games > 0 && c.pickRate > 0 && c.pickRate <= 1, JSON.stringify(c));
      assert.ok(c.averagePlacement >= 1 && c.averagePlacement <= 8, JSON.stringify(c));
      assert.equal(c.iconPath, `https://127.0.0.1:${svc.port}/img/champion/${c.name.replace(/[^A-Za-z0-9]/g, '')}.png`);
      if (i > 0) assert.ok(sample.champions[i - 1].games >= c.games);
    }
    assert.deepEqual((await overview('15.10', 8, 'EUW1')).body, first.body);
  });

  test('adds up every sampled region for "all"', async () => {
    const regions = ['BR1', 'EUN1', 'EUW1', 'KR', 'NA1'];
    const parts = await Promise.all(regions.map((p) => overview('15.10', 8, p)));
    const all = (await overview('15.10', 8, 'all')).body.overview;
    assert.equal(all.matches, parts.reduce((a, r) => a + r.body.overview.matches, 0));
    const ahri = (list) => list.find((c) => c.name === 'Ahri')?.games ?? 0;
    assert.equal(ahri(all.champions), parts.reduce((a, r) => a + ahri(r.body.overview.champions), 0));
  });

  test('refuses an unknown cohort, an older snapshot and malformed values with the error envelope', async () => {
    const cases = [
      [overview('15.10', 8, 'OC1'), 404, 'COHORT_NOT_FOUND'],
      [overview('15.11', 8, 'all'), 404, 'COHORT_NOT_FOUND'],
      [overview('15.10', 8, 'all', '2026-02-01T00:00:00.000Z'), 409, 'SNAPSHOT_REPLACED'],
      [overview('15.10', 8, 'euw1'), 422, 'VALIDATION_FAILED'],
      [companion([['view', 'tier-list']]), 422, 'VALIDATION_FAILED'],
    ];
    for (const [pending, status, code] of cases) {
      const res = await pending;
      assert.equal(res.status, status);
      assert.equal(res.body.error.code, code);
      assert.equal(typeof res.body.error.message, 'string');
    }
  });
});

describe('companion detail', () => {
  test('answers augment and item usage of a sampled champion with more than twelve rows each', async () => {
    const sample = (await overview('15.9', 4, 'KR')).body.overview;
    const champion = sample.champions[0];
    const res = await detail('15.9', 4, 'KR', champion.id);
    assert.equal(res.status, 200);
    assert.equal(res.body.view, 'detail');
    const { gamesWithAugments, gamesWithItems, augments, items } = res.body.detail;
    assert.ok(gamesWithAugments <= champion.games && gamesWithAugments > 0);
    assert.ok(gamesWithItems <= champion.games && gamesWithItems > 0);
    assert.ok(augments.length > 12 && items.length > 12);
    for (const row of [...augments, ...items]) {
      assert.deepEqual(Object.keys(row).sort(), ['category', 'games', 'iconPath', 'id', 'name', 'usageRate']);
      assert.equal(typeof row.name, 'string');
      assert.match(row.iconPath, /^https:\/\/127\.0\.0\.1:\d+\/img\/(augment|item)\/\d+\.png$/);
      assert.ok(row.usageRate > 0 && row.usageRate <= 1);
    }
    assert.equal(augments[0].games, Math.round(augments[0].usageRate * gamesWithAugments));
    assert.deepEqual((await detail('15.9', 4, 'KR', champion.id)).body, res.body);
    const icon = await svc.api('GET', new URL(augments[0].iconPath).pathname);
    assert.equal(icon.headers['content-type'], 'image/png');
  });

  test('refuses a champion outside the sample', async () => {
    const res = await detail('15.10', 8, 'all', 99999);
    assert.equal(res.status, 404);
    assert.equal(res.body.error.code, 'CHAMPION_NOT_SAMPLED');
  });
});
