import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { kDemoProfiles } from '../data/demo.mjs';
import { devService } from '../testing/harness.mjs';

const kAnchor = '2026-03-01T12:00:00Z';
// The large demo profile's shape: how many matches are stored after a reset and how long its
// complete history is.
const kVexa = kDemoProfiles.find((p) => p.key === 'vexa');
const kStored = kVexa.stored.count;
const kHistory = kVexa.queues.reduce((a, b) => a + b, 0);
let svc;
let profiles;
before(async () => {
  svc = await devService({ args: ['--reset', '--anchor', kAnchor] });
  profiles = (await svc.api('GET', '/__test/profiles')).body.profiles;
});
after(async () => {
  await svc?.stop();
});
beforeEach(async () => {
  await svc.api('POST', '/__test/reset', { body: { anchor: kAnchor } });
});

const many = () => profiles.find((p) => p.riotId === 'Vexa Lumen#EUW');
const few = () => profiles.find((p) => p.riotId === 'Quiet Comet#NA1');
const dashboard = (puuid, query = '') => svc.api('GET', `/api/desktop/v2/player/${encodeURIComponent(puuid)}?limit=50${query}`);

describe('lookup', () => {
  test('finds a demo profile by Riot ID regardless of case and spaces, on its platform only', async () => {
    const cases = [
      [{ riotId: 'vexa lumen#euw', platform: 'euw1' }, 200],
      [{ riotId: 'VexaLumen#EUW', platform: 'euw1' }, 200],
      [{ riotId: 'Vexa Lumen#EUW', platform: 'na1' }, 404],
      [{ riotId: 'Nobody#0000', platform: 'euw1' }, 404],
      [{ riotId: 'Vexa Lumen', platform: 'euw1' }, 422],
      [{ riotId: 'Vexa Lumen#EUW', platform: 'mars1' }, 422],
    ];
    for (const [body, status] of cases) {
      const res = await svc.api('POST', '/api/player/lookup', { body });
      assert.equal(res.status, status, JSON.stringify(body));
      if (status !== 200) assert.equal(typeof res.body.error.message, 'string');
    }
    const res = await svc.api('POST', '/api/player/lookup', { body: { riotId: 'Vexa Lumen#EUW', platform: 'euw1' } });
    assert.deepEqual(Object.keys(res.body.player).sort(),
      ['gameName', 'isDemo', 'lastSyncedAt', 'platform', 'profileIconUrl', 'puuid', 'region', 'tagLine']);
    assert.equal(res.body.player.puuid, many().puuid);
    assert.match(res.body.player.puuid, /^[A-Za-z0-9_-]{20,128}$/);
    assert.equal(res.body.player.profileIconUrl, `https://127.0.0.1:${svc.port}/img/profileicon/5367.png`);
  });
});

describe('dashboard', () => {
  test('pages through all stored matches without overlap, newest first', async () => {
    const seen = [];
    let offset = 0;
    for (let pages = 0; ; pages += 1) {
      assert.ok(pages <= Math.ceil(kStored / 50), `paging ends after ${kStored} matches`);
      const res = await dashboard(many().puuid, `&offset=${offset}`);
      assert.equal(res.status, 200);
      const { pagination, matches } = res.body;
      assert.equal(pagination.offset, offset);
      assert.equal(pagination.limit, 50);
      assert.equal(pagination.total, kStored);
      seen.push(...matches);
      if (!pagination.hasMore) {
        assert.equal(pagination.nextOffset, null);
        break;
      }
      assert.equal(pagination.nextOffset, offset + matches.length);
      offset = pagination.nextOffset;
    }
    assert.equal(seen.length, kStored);
    assert.equal(new Set(seen.map((m) => m.matchId)).size, kStored);
    const times = seen.map((m) => Date.parse(m.gameCreatedAt));
    assert.deepEqual(times, [...times].sort((a, b) => b - a));
    for (const m of seen) {
      assert.match(m.matchId, /^(?=.*_)[A-Za-z0-9_]{4,32}$/);
      assert.ok(m.placement >= 1 && m.placement <= 8);
      assert.equal(m.teamCount, 8);
    }
    const past = await dashboard(many().puuid, '&offset=500');
    assert.deepEqual(past.body.pagination, { offset: 500, limit: 50, total: kStored, hasMore: false, nextOffset: null });
  });

  test('filters restrict the rows and are echoed back', async () => {
    const all = [];
    for (let offset = 0; offset < kStored; offset += 50) all.push(...(await dashboard(many().puuid, `&offset=${offset}`)).body.matches);
    const anchor = Date.parse(kAnchor);
    const cases = [
      // A name with a space and an ampersand travels URI-component encoded.
      [`&champion=${encodeURIComponent('Nunu & Willump')}`, { champion: 'Nunu & Willump' }, (m) => m.championName === 'Nunu & Willump'],
      ['&placementMax=3', { placementMax: 3 }, (m) => m.placement <= 3],
      ['&placementMin=5&placementMax=6', { placementMin: 5, placementMax: 6 }, (m) => m.placement >= 5 && m.placement <= 6],
    ];
    for (const [query, applied, keep] of cases) {
      const res = await svc.api('GET', `/api/desktop/v2/player/${many().puuid}?limit=200&offset=0${query}`);
      assert.deepEqual(res.body.filters.applied, applied);
      assert.deepEqual(res.body.matches.map((m) => m.matchId), all.filter(keep).map((m) => m.matchId), query);
      assert.ok(res.body.matches.length > 0, query);
      assert.equal(res.body.analytics.totals.totalMatches, kStored, 'analytics cover the whole stored history');
    }
    // `days` counts back from the service's clock; the anchor lies in the past, so move the
    // clock to the anchor first.
    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: (anchor - Date.now()) / 1000 } });
    const recent = await svc.api('GET', `/api/desktop/v2/player/${many().puuid}?limit=200&days=7`);
    const expected = all.filter((m) => Date.parse(m.gameCreatedAt) >= anchor - 7 * 86400_000);
    assert.ok(expected.length > 0 && expected.length < kStored);
    assert.deepEqual(recent.body.matches.map((m) => m.matchId), expected.map((m) => m.matchId));
  });

  test('refuses malformed query values with 422', async () => {
    for (const query of ['&offset=-1', '&placementMin=%2B1', '&days=0', '&days=3651', '&placementMax=17']) {
      const res = await dashboard(many().puuid, query);
      assert.equal(res.status, 422, query);
      assert.equal(res.body.error.code, 'VALIDATION_FAILED');
    }
    assert.equal((await svc.api('GET', '/api/desktop/v2/player/unknownpuuid0000000000')).status, 404);
  });

  test('the large profile carries championJourney and Vorlith; the small one neither', async () => {
    const big = (await dashboard(many().puuid)).body;
    assert.ok(Array.isArray(big.championJourney) && big.championJourney.length > 50);
    for (const entry of big.championJourney) {
      const expectedStars = entry.wins > 0 ? 3 : entry.top3Count > 0 ? 2 : entry.games > 0 ? 1 : 0;
      assert.equal(entry.stars, expectedStars, entry.championName);
    }
    assert.ok(big.vorlith.resonance > 0);
    assert.equal(big.vorlith.achievements.filter((a) => a.apex).length, 1);
    assert.equal(big.vorlith.singularityUnlocked, big.vorlith.achievements.find((a) => a.apex).unlocked);
    const playedSum = big.analytics.allChampions.reduce((a, c) => a + c.games, 0);
    assert.equal(playedSum, kStored);

    const small = (await dashboard(few().puuid)).body;
    assert.equal('championJourney' in small, false);
    assert.equal(small.vorlith, null);
    assert.equal(small.analytics.totals.totalMatches, 5);
    assert.equal(small.player.isDemo, true);
    assert.equal(small.analytics.trend.delta, null);
  });

  test('the same seed and anchor give the same data after a restart with --reset', async () => {
    // Image URLs name the server's own origin, whose port changes with the restart.
    const portless = async () => (await dashboard(many().puuid)).text.replaceAll(`127.0.0.1:${svc.port}`, 'ORIGIN');
    const first = await portless();
    await svc.restart(['--reset', '--anchor', kAnchor]);
    const second = await portless();
    assert.equal(second, first);
  });
});

describe('match details', () => {
  test('every listed match opens with 8 duos and the tracked player in the right place', async () => {
    const rows = (await svc.api('GET', `/api/desktop/v2/player/${many().puuid}?limit=60`)).body.matches;
    for (const row of rows) {
      const res = await svc.api('GET', `/api/matches/${row.matchId}`);
      assert.equal(res.status, 200, row.matchId);
      const { match, subteams, topHalfBoundary, unassignedParticipants } = res.body;
      assert.equal(match.teamCount, 8);
      assert.equal(topHalfBoundary, 4);
      assert.deepEqual(subteams.map((s) => s.placement), [1, 2, 3, 4, 5, 6, 7, 8]);
      const people = subteams.flatMap((s) => s.participants).length + unassignedParticipants.length;
      assert.equal(people, 16);
      const own = subteams.find((s) => s.placement === row.placement).participants[0];
      assert.equal(own.riotIdGameName, 'Vexa Lumen');
      assert.equal(own.championName, row.championName);
      assert.deepEqual([own.kills, own.deaths, own.assists], [row.kills, row.deaths, row.assists]);
      assert.equal(row.teammates.length, unassignedParticipants.length === 1 ? 0 : 1);
      for (const p of subteams.flatMap((s) => s.participants)) {
        assert.ok(p.augments.length <= 6 && p.items.length <= 7);
        for (const a of [...p.augments, ...p.items]) assert.deepEqual(Object.keys(a), ['id', 'slot', 'name', 'iconPath']);
      }
    }
    assert.equal((await svc.api('GET', '/api/matches/EUW1_1')).status, 404);
  });
});

describe('sync', () => {
  const poll = async (puuid) => (await svc.api('GET', `/api/player/${puuid}/sync`)).body.job;

  test('a recent sync progresses over polls and imports the newest matches', async () => {
    const { puuid } = many();
    const start = await svc.api('POST', `/api/player/${puuid}/sync`, { body: { count: 50, history: false } });
    assert.equal(start.status, 202);
    assert.equal(start.body.alreadyRunning, false);
    assert.equal(start.body.job.status, 'PENDING');

    const again = await svc.api('POST', `/api/player/${puuid}/sync`, { body: { count: 50, history: true, start: 0, historyQueueIndex: 0 } });
    assert.equal(again.status, 202);
    assert.equal(again.body.alreadyRunning, true);
    assert.equal(again.body.job.id, start.body.job.id);

    const seen = [];
    let job;
    do {
      job = await poll(puuid);
      seen.push([job.status, job.matchesImported]);
    } while (job.status === 'PENDING' || job.status === 'RUNNING');
    assert.deepEqual(seen, [['RUNNING', 0], ['RUNNING', 4], ['SUCCEEDED', 8]]);
    assert.equal(job.matchesFound, 50);
    assert.equal(job.matchesSkipped, 42);
    assert.equal(job.error, null);

    const board = (await dashboard(puuid)).body;
    assert.equal(board.analytics.totals.totalMatches, kStored + 8);
    assert.equal(board.latestSyncJob.status, 'SUCCEEDED');
    assert.ok(Date.parse(board.player.lastSyncedAt) > Date.parse(kAnchor));
  });

  test('starting too often is 429 with retryAfterSeconds until the window passes', async () => {
    const { puuid } = few();
    const finish = async () => { while (['PENDING', 'RUNNING'].includes((await poll(puuid)).status)); };
    for (let i = 0; i < 4; i += 1) {
      assert.equal((await svc.api('POST', `/api/player/${puuid}/sync`, { body: { count: 50, history: false } })).status, 202);
      await finish();
    }
    const limited = await svc.api('POST', `/api/player/${puuid}/sync`, { body: { count: 50, history: false } });
    assert.equal(limited.status, 429);
    assert.equal(limited.body.error.code, 'SYNC_RATE_LIMITED');
    assert.ok(limited.body.error.retryAfterSeconds >= 1 && limited.body.error.retryAfterSeconds <= 60);
    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: 61 } });
    assert.equal((await svc.api('POST', `/api/player/${puuid}/sync`, { body: { count: 50, history: false } })).status, 202);
  });

  test('a full-history import walks both history queues to the end', async () => {
    const { puuid } = many();
    await svc.api('POST', '/__test/settings', { body: { syncStartsPerWindow: 100 } });
    let cursor = { start: 0, queueIndex: 0 };
    const batches = [];
    while (cursor) {
      const started = await svc.api('POST', `/api/player/${puuid}/sync`, {
        body: { count: 50, history: true, start: cursor.start, historyQueueIndex: cursor.queueIndex } });
      assert.equal(started.status, 202);
      let job;
      do job = await poll(puuid); while (job.status === 'PENDING' || job.status === 'RUNNING');
      batches.push([job.historyQueueIndex, job.historyStart, job.matchesFound, job.matchesImported]);
      if (job.hasMore) cursor = { start: job.historyStart + job.requestedCount, queueIndex: job.historyQueueIndex };
      else if (job.hasNextHistoryQueue) cursor = { start: 0, queueIndex: job.historyQueueIndex + 1 };
      else cursor = null;
    }
    // Every queue in windows of 50; only the matches outside the stored window are imported.
    const expected = [];
    let base = 0;
    kVexa.queues.forEach((length, queueIndex) => {
      for (let start = 0; start < length; start += 50) {
        const found = Math.min(50, length - start);
        let imported = 0;
        for (let i = base + start; i < base + start + found; i += 1) {
          if (i < kVexa.stored.from || i >= kVexa.stored.from + kStored) imported += 1;
        }
        expected.push([queueIndex, start, found, imported]);
      }
      base += length;
    });
    assert.ok(expected.length > 5 && expected.some(([queue]) => queue === 1));
    assert.deepEqual(batches, expected);
    assert.equal((await dashboard(puuid)).body.analytics.totals.totalMatches, kHistory);
  });

  test('a failed job reports its error and keeps the dashboard untouched', async () => {
    const { puuid } = few();
    await svc.api('POST', '/__test/sync-outcome', { body: { puuid, status: 'FAILED' } });
    await svc.api('POST', `/api/player/${puuid}/sync`, { body: { count: 50, history: false } });
    let job;
    do job = await poll(puuid); while (job.status === 'PENDING' || job.status === 'RUNNING');
    assert.equal(job.status, 'FAILED');
    assert.equal(typeof job.error, 'string');
    const board = (await dashboard(puuid)).body;
    assert.equal(board.latestSyncJob.status, 'FAILED');
    assert.ok(board.analytics.totals.totalMatches < 9);
  });

  test('sync requests are validated', async () => {
    const { puuid } = many();
    for (const body of [{}, { count: 0, history: false }, { count: 50, history: true }, { count: 50, history: 'no' }]) {
      assert.equal((await svc.api('POST', `/api/player/${puuid}/sync`, { body })).status, 422, JSON.stringify(body));
    }
    assert.equal((await svc.api('GET', '/api/player/unknownpuuid0000000000/sync')).status, 404);
  });
});

describe('running import', () => {
  test('a profile looked up mid-import shows its running history batch, which then finishes', async () => {
    const ember = profiles.find((p) => p.riotId === 'Ember Tide#EUW');
    const board = (await dashboard(ember.puuid)).body;
    assert.equal(board.analytics.totals.totalMatches, 50);
    assert.deepEqual(
      [board.latestSyncJob.status, board.latestSyncJob.history, board.latestSyncJob.historyStart, board.latestSyncJob.matchesFound],
      ['RUNNING', true, 50, 50]);
    const seen = [];
    let job;
    do {
      job = (await svc.api('GET', `/api/player/${ember.puuid}/sync`)).body.job;
      seen.push([job.status, job.matchesImported]);
    } while (job.status === 'RUNNING');
    assert.deepEqual(seen, [['RUNNING', 25], ['SUCCEEDED', 50]]);
    assert.equal(job.hasMore, true);
    assert.equal((await dashboard(ember.puuid)).body.analytics.totals.totalMatches, 100);
  });
});
