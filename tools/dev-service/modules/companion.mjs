// Dudod Izuzirezo, the read-only community sample: one snapshot with cohorts per patch, lobby
// size and region, the sampled champions of a cohort, and one champion's augment and item
// usage. Everything follows from the seed and the anchor saved with the data file, so the
// same query answers the same way on every run and every machine.
import { augmentImage, championImage, itemImage, kAugments, kChampions, kItems } from '../data/catalog.mjs';
import { makeRandom } from '../data/demo.mjs';
import { ApiError, validationError } from '../lib/http.mjs';
import { json } from '../lib/router.mjs';

// The sampled cohorts: patch, lobby size in teams, and the regions sampled for it. 15.10 is the
// newest patch, which a plain text sort would put below 15.9. Region codes are upper case, as
// the service names them.
export const kCohorts = [
  ['15.10', 8, ['BR1', 'EUN1', 'EUW1', 'KR', 'NA1']],
  ['15.10', 4, ['EUW1', 'NA1']],
  ['15.9', 8, ['EUN1', 'EUW1', 'KR', 'NA1']],
  ['15.9', 4, ['EUW1', 'KR']],
  ['15.8', 8, ['EUW1', 'NA1', 'OC1']],
].flatMap(([patch, teams, platforms]) => platforms.map((platform) => ({ patch, teams, platform })));

const kSnapshotAgeMs = 6 * 3600_000;
const kAugmentRows = 18;
const kItemRows = 16;
const kBoots = new Set([3047, 3111, 3020, 3006]);

function round2(value) {
  return Math.round(value * 100) / 100;
}

function round4(value) {
  return Math.round(value * 10_000) / 10_000;
}

// The snapshot moves with the anchor of the data file; it is a few hours older than "now".
export function snapshotAsOf(anchorMs) {
  return new Date(anchorMs - kSnapshotAgeMs).toISOString();
}

// How strong and how popular each champion is on a patch, the same in every region, so the
// regional samples tell one consistent story.
function patchMeta(seed, patch) {
  const random = makeRandom(`${seed}/companion/meta/${patch}`);
  return new Map(kChampions.map((c) => {
    // Strong champions tend to be picked more, but not always: some favourites are weak.
    const strength = random.next();
    return [c.championId, { popularity: 0.3 + 2.7 * (0.55 * strength + 0.45 * random.next()), strength }];
  }));
}

// One region's sample of one cohort: matches, contributors and per-champion games and
// placement sums.
function regionSample(seed, cohort) {
  const random = makeRandom(`${seed}/companion/${cohort.patch}/${cohort.teams}/${cohort.platform}`);
  const meta = patchMeta(seed, cohort.patch);
  const matches = random.int(cohort.teams === 8 ? 420 : 90, cohort.teams === 8 ? 1900 : 380);
  const contributors = Math.round(matches * (0.12 + random.next() * 0.08));
  const seats = matches * cohort.teams * 2;
  const weights = kChampions.map((c) => meta.get(c.championId).popularity * (0.8 + random.next() * 0.4));
  const total = weights.reduce((a, b) => a + b, 0);
  const champions = new Map();
  kChampions.forEach((c, i) => {
    const games = Math.min(matches, Math.round((seats * weights[i]) / total));
    if (games === 0) return;
    // Stronger champions place better; the spread narrows in smaller lobbies.
    const middle = (cohort.teams + 1) / 2;
    const average = middle + (0.5 - meta.get(c.championId).strength) * (cohort.teams - 1) * 0.45 + (random.next() - 0.5) * 0.3;
    champions.set(c.championId, { games, placementSum: average * games });
  });
  return { matches, contributors, champions };
}

function cohortsOf(patch, teams, platform) {
  return kCohorts.filter((c) => c.patch === patch && c.teams === teams && (platform === 'all' || c.platform === platform));
}

// A cohort's sample; "all" adds up every sampled region of the patch and lobby size.
function sampleFor(seed, patch, teams, platform) {
  const parts = cohortsOf(patch, teams, platform).map((cohort) => regionSample(seed, cohort));
  if (parts.length === 0) return null;
  const champions = new Map();
  for (const part of parts) {
    for (const [id, s] of part.champions) {
      const sum = champions.get(id) ?? { games: 0, placementSum: 0 };
      champions.set(id, { games: sum.games + s.games, placementSum: sum.placementSum + s.placementSum });
    }
  }
  return {
    matches: parts.reduce((a, p) => a + p.matches, 0),
    contributors: parts.reduce((a, p) => a + p.contributors, 0),
    champions,
  };
}

function overviewRecord(service, asOf, sample) {
  const champions = kChampions
    .filter((c) => sample.champions.has(c.championId))
    .map((c) => {
      const s = sample.champions.get(c.championId);
      return {
        id: c.championId,
        name: c.championName,
        iconPath: championImage(service.origin, c.championName),
        games: s.games,
        pickRate: round4(s.games / sample.matches),
        averagePlacement: round2(s.placementSum / s.games),
      };
    })
    .sort((a, b) => b.games - a.games || a.name.localeCompare(b.name));
  return { asOf, matches: sample.matches, contributors: sample.contributors, champions };
}

function augmentCategory(index) {
  return index % 5 === 0 ? 'Prismatic' : index % 5 < 3 ? 'Gold' : 'Silver';
}

// Usage rows with falling rates, as a real sample shows a few favourites and a long tail.
function usageRows(random, entries, covered, startRate) {
  let rate = startRate;
  return entries.map((entry) => {
    const usageRate = round4(Math.min(1, rate));
    rate *= 0.78 + random.next() * 0.14;
    return { ...entry, usageRate, games: Math.round(usageRate * covered) };
  });
}

function detailRecord(service, seed, query, championId, games) {
  const random = makeRandom(`${seed}/companion/detail/${query.patch}/${query.teams}/${query.platform}/${championId}`);
  const gamesWithAugments = games - Math.floor(games * random.next() * 0.04);
  const gamesWithItems = games - Math.floor(games * random.next() * 0.06);
  const augments = usageRows(
    random,
    random.shuffle(kAugments).slice(0, kAugmentRows).map((a) => ({
      id: a.id,
      name: a.name,
      category: augmentCategory(a.id),
      iconPath: augmentImage(service.origin, a.id),
    })),
    gamesWithAugments,
    0.42 + random.next() * 0.25,
  );
  const items = usageRows(
    random,
    random.shuffle(kItems.filter((i) => i.name !== null)).slice(0, kItemRows).map((i) => ({
      id: i.id,
      name: i.name,
      category: kBoots.has(i.id) ? 'Boots' : 'Legendary',
      iconPath: itemImage(service.origin, i.id),
    })),
    gamesWithItems,
    0.55 + random.next() * 0.3,
  );
  return { gamesWithAugments, gamesWithItems, augments, items };
}

// Reads the cohort of an overview or detail query. The desktop relay has checked the shapes
// already; the service checks them again for any other caller.
function readCohortQuery(query, withChampion) {
  const issues = [];
  const asOf = query.get('asOf') ?? '';
  const patch = query.get('patch') ?? '';
  const teamsText = query.get('teams') ?? '';
  const platform = query.get('platform') ?? '';
  const championText = query.get('champion') ?? '';
  if (asOf === '') issues.push({ field: 'asOf', message: 'Name the snapshot of this sample.' });
  if (!/^[0-9]{1,2}\.[0-9]{1,2}$/.test(patch)) issues.push({ field: 'patch', message: 'Choose a patch such as 15.10.' });
  if (!/^[0-9]+$/.test(teamsText)) issues.push({ field: 'teams', message: 'Choose a lobby size.' });
  if (platform !== 'all' && !/^[A-Z0-9]{2,6}$/.test(platform)) issues.push({ field: 'platform', message: 'Choose a sampled region.' });
  if (withChampion && !/^[0-9]{1,5}$/.test(championText)) issues.push({ field: 'champion', message: 'Choose a champion.' });
  if (issues.length > 0) throw validationError(issues, issues[0].message);
  return { asOf, patch, teams: Number(teamsText), platform, champion: Number(championText) };
}

function companion(request) {
  const { service } = request;
  const { seed, anchorMs } = service.store.data;
  const asOf = snapshotAsOf(anchorMs);
  const view = request.query.get('view');
  if (view === 'index') {
    const cohorts = kCohorts.map(({ patch, teams, platform }) => ({ patch, teams, platform }));
    return json(200, { view, index: { asOf, cohorts } });
  }
  if (view !== 'overview' && view !== 'detail') {
    throw validationError([{ field: 'view', message: 'Choose the index, overview or detail view.' }],
      'Choose the index, overview or detail view.');
  }
  const query = readCohortQuery(request.query, view === 'detail');
  if (query.asOf !== asOf) {
    throw new ApiError(409, 'SNAPSHOT_REPLACED', 'This Dudod Izuzirezo snapshot was replaced. Load the sample again.');
  }
  const sample = sampleFor(seed, query.patch, query.teams, query.platform);
  if (sample === null) {
    throw new ApiError(404, 'COHORT_NOT_FOUND', 'No community sample exists for that patch, lobby size and region.');
  }
  if (view === 'overview') return json(200, { view, overview: overviewRecord(service, asOf, sample) });
  const stats = sample.champions.get(query.champion);
  if (!stats) {
    throw new ApiError(404, 'CHAMPION_NOT_SAMPLED', 'That champion has no observations in this community sample.');
  }
  return json(200, { view, detail: detailRecord(service, seed, query, query.champion, stats.games) });
}

export function register(router) {
  router.get('/api/desktop/v2/companion', companion);
}
