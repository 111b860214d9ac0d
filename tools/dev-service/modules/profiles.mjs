// Tracked Riot profiles: the lookup, the desktop dashboard with filters and paging, history
// sync jobs and stored match details, all over the deterministic demo data of data/demo.mjs.
import { randomBytes } from 'node:crypto';
import { kChampions, championImage } from '../data/catalog.mjs';
import { historyFor, kDemoProfiles, makeJob, profileIconUrl, puuidFor, seedProfileState } from '../data/demo.mjs';
import { ApiError, rateLimited, validationError } from '../lib/http.mjs';
import { json } from '../lib/router.mjs';

export const kPlatforms = ['na1', 'br1', 'la1', 'la2', 'euw1', 'eun1', 'tr1', 'ru', 'me1', 'kr', 'jp1', 'oc1',
  'ph2', 'sg2', 'th2', 'tw2', 'vn2'];

const kJobPublicFields = ['id', 'status', 'history', 'historyStart', 'historyQueueIndex', 'requestedCount',
  'matchesRemaining', 'hasMore', 'hasNextHistoryQueue', 'matchesFound', 'matchesImported', 'matchesSkipped',
  'matchesFailed', 'error', 'createdAt', 'updatedAt'];
const kActive = new Set(['PENDING', 'RUNNING']);
const kFailedJobText = "Riot's match service did not answer in time. Retry to continue this import.";

function round2(value) {
  return Math.round(value * 100) / 100;
}

function notFound() {
  return new ApiError(404, 'PLAYER_NOT_FOUND', 'This Arena profile could not be found.');
}

// Finds the demo profile behind a puuid together with its stored state.
function tracked(service, puuid) {
  const { data } = service.store;
  // A data file written before a demo profile existed gets that profile's seed state on demand.
  if (!Object.hasOwn(data.profiles, puuid)) {
    const seeded = seedProfileState(data.seed, data.anchorMs)[puuid];
    if (!seeded) throw notFound();
    data.profiles[puuid] = seeded;
    service.store.save();
  }
  const state = data.profiles[puuid];
  const def = kDemoProfiles.find((p) => p.key === state.key);
  if (!def) throw notFound();
  const history = historyFor(service.store.data.seed, def, service.store.data.anchorMs, service.origin);
  return { puuid, state, def, history };
}

function playerRecord(service, { puuid, state, def }) {
  return {
    puuid,
    gameName: def.gameName,
    tagLine: def.tagLine,
    platform: def.platform,
    region: def.region,
    profileIconUrl: profileIconUrl(service.origin, def),
    lastSyncedAt: state.lastSyncedAt,
    isDemo: def.isDemo,
  };
}

export function publicJob(job) {
  if (!job) return null;
  return Object.fromEntries(kJobPublicFields.map((key) => [key, job[key]]));
}

async function lookup(request) {
  const { service } = request;
  const body = await request.body();
  const riotId = typeof body?.riotId === 'string' ? body.riotId.trim() : '';
  const platform = typeof body?.platform === 'string' ? body.platform : '';
  const hash = riotId.lastIndexOf('#');
  const issues = [];
  if (hash < 1 || hash === riotId.length - 1 || riotId.length > 22 + 1 + 5) {
    issues.push({ field: 'riotId', message: 'Enter a Riot ID, including its #tag.' });
  }
  if (!kPlatforms.includes(platform)) issues.push({ field: 'platform', message: 'Choose a supported Riot platform.' });
  if (issues.length > 0) throw validationError(issues, issues[0].message);
  // Riot IDs compare without regard to case or spaces in the game name.
  const squash = (text) => text.replace(/\s+/g, '').toLowerCase();
  const gameName = squash(riotId.slice(0, hash));
  const tagLine = squash(riotId.slice(hash + 1));
  const def = kDemoProfiles.find((p) => squash(p.gameName) === gameName && squash(p.tagLine) === tagLine);
  if (!def || def.platform !== platform) {
    throw new ApiError(404, 'PLAYER_NOT_FOUND',
      `No Arena profile was found for ${riotId} on ${platform.toUpperCase()}. Check its region and try again.`);
  }
  const puuid = puuidFor(service.store.data.seed, def.key);
  return json(200, { player: playerRecord(service, tracked(service, puuid)) });
}

const kQueryRules = {
  limit: [1, 200],
  offset: [0, 100000],
  placementMin: [1, 16],
  placementMax: [1, 16],
  days: [1, 3650],
};

function readDashboardQuery(query) {
  const issues = [];
  const result = { limit: 50, offset: 0 };
  for (const [key, [min, max]] of Object.entries(kQueryRules)) {
    const text = query.get(key);
    if (text === null) continue;
    const value = /^[0-9]+$/.test(text) ? Number(text) : NaN;
    if (!(value >= min && value <= max)) {
      issues.push({ field: key, message: `${key} must be a whole number from ${min} to ${max}.` });
    } else {
      result[key] = value;
    }
  }
  const champion = query.get('champion');
  if (champion !== null) {
    if (champion.length < 1 || champion.length > 64) issues.push({ field: 'champion', message: 'champion must be 1 to 64 characters.' });
    else result.champion = champion;
  }
  if (issues.length > 0) throw validationError(issues, 'This Arena history filter is not valid.');
  return result;
}

function storedRows(history, state) {
  return [...state.stored].sort((a, b) => a - b).map((index) => history[index].row);
}

function championStats(rows) {
  const stats = new Map();
  for (const row of rows) {
    const s = stats.get(row.championId) ?? { games: 0, top1: 0, top3: 0, sum: 0, best: null };
    s.games += 1;
    s.sum += row.placement;
    if (row.placement === 1) s.top1 += 1;
    if (row.placement <= 3) s.top3 += 1;
    s.best = s.best === null ? row.placement : Math.min(s.best, row.placement);
    stats.set(row.championId, s);
  }
  return stats;
}

function analytics(service, rows) {
  const n = rows.length;
  const count = (test) => rows.filter(test).length;
  const top1 = count((r) => r.placement === 1);
  const top3 = count((r) => r.placement <= 3);
  const average = (list) => list.reduce((a, r) => a + r.placement, 0) / list.length;
  let trend = { direction: 'forming', delta: null };
  if (n >= 20) {
    // Positive delta: the ten newest matches placed better (lower) than the ten before.
    const delta = round2(average(rows.slice(10, 20)) - average(rows.slice(0, 10)));
    trend = { direction: delta >= 0.25 ? 'improving' : delta <= -0.25 ? 'declining' : 'steady', delta };
  }
  const stats = championStats(rows);
  const byName = [...kChampions].sort((a, b) => a.championName.localeCompare(b.championName));
  const champions = byName
    .filter((c) => stats.has(c.championId))
    .map((c) => ({
      championId: c.championId,
      championName: c.championName,
      iconPath: championImage(service.origin, c.championName),
      games: stats.get(c.championId).games,
      bestPlacement: stats.get(c.championId).best,
    }))
    .sort((a, b) => b.games - a.games || a.bestPlacement - b.bestPlacement || a.championName.localeCompare(b.championName));
  const allChampions = byName.map((c) => {
    const s = stats.get(c.championId);
    return {
      championId: c.championId,
      championName: c.championName,
      iconPath: championImage(service.origin, c.championName),
      games: s?.games ?? 0,
      top1Count: s?.top1 ?? 0,
      top3Count: s?.top3 ?? 0,
      top3Rate: s ? round2(s.top3 / s.games) : 0,
      averagePlacement: s ? round2(s.sum / s.games) : null,
    };
  });
  return {
    totals: { totalMatches: n, totalPlaytimeSeconds: rows.reduce((a, r) => a + r.gameDuration, 0) },
    placement: {
      average: n > 0 ? round2(average(rows)) : null,
      ratedMatches: n,
      top3Rate: n > 0 ? round2(top3 / n) : 0,
      top3Count: top3,
      best: n > 0 ? Math.min(...rows.map((r) => r.placement)) : null,
      top1Rate: n > 0 ? round2(top1 / n) : 0,
    },
    trend,
    champions,
    allChampions,
  };
}

function championJourney(allChampions) {
  return allChampions.map((c) => ({
    championId: c.championId,
    championName: c.championName,
    iconPath: c.iconPath,
    games: c.games,
    wins: c.top1Count,
    top3Count: c.top3Count,
    top3Rate: c.top3Rate,
    averagePlacement: c.averagePlacement,
    stars: c.top1Count > 0 ? 3 : c.top3Count > 0 ? 2 : c.games > 0 ? 1 : 0,
  }));
}

const kTiers = [
  { name: 'Dim Stardust', minimumResonance: 0 },
  { name: 'Kindled Nebula', minimumResonance: 600 },
  { name: 'Bright Pulsar', minimumResonance: 1500 },
  { name: 'Radiant Quasar', minimumResonance: 3000 },
  { name: 'Celestial Crown', minimumResonance: 5000 },
];
const kResonance = [0, 40, 25, 18, 14, 8, 8, 5, 5];

// The server-side Vorlith progression, calculated from the complete stored history.
function vorlith(rows) {
  const resonance = rows.reduce((sum, r) => sum + (kResonance[r.placement] ?? 0), 0);
  const distinct = (test) => new Set(rows.filter(test).map((r) => r.championId)).size;
  const wins = rows.filter((r) => r.placement === 1).length;
  const hours = Math.floor(rows.reduce((a, r) => a + r.gameDuration, 0) / 3600);
  const goal = (id, name, description, current, target, progressLabel, apex = false) => ({
    id, name, description, apex, unlocked: current >= target, current, target, progressLabel,
  });
  const achievements = [
    goal('first-light', 'First Light', 'Win an Arena match.', wins, 1, 'wins'),
    goal('steady-orbit', 'Steady Orbit', 'Store 250 Arena matches.', rows.length, 250, 'matches'),
    goal('constellation', 'Constellation', 'Reach the Top 3 with 15 different champions.', distinct((r) => r.placement <= 3), 15, 'champions'),
    goal('supernova', 'Supernova', 'Win with 10 different champions.', distinct((r) => r.placement === 1), 10, 'champions'),
    goal('long-night', 'The Long Night', 'Spend 80 hours in Arena.', hours, 80, 'hours'),
    goal('the-singularity', 'The Singularity', 'Win with 30 different champions.', distinct((r) => r.placement === 1), 30, 'champions', true),
  ];
  let tierIndex = 0;
  kTiers.forEach((t, i) => { if (resonance >= t.minimumResonance) tierIndex = i; });
  const next = kTiers[tierIndex + 1] ?? null;
  return {
    tier: { name: kTiers[tierIndex].name },
    nextTier: next ? { name: next.name, minimumResonance: next.minimumResonance } : null,
    resonance,
    achievements,
    singularityUnlocked: achievements[achievements.length - 1].unlocked,
  };
}

function dashboard(request) {
  const { service } = request;
  const profile = tracked(service, request.params.puuid);
  const q = readDashboardQuery(request.query);
  const all = storedRows(profile.history, profile.state);
  const now = service.now();
  const champion = q.champion?.toLowerCase();
  const rows = all.filter((r) =>
    (champion === undefined || r.championName.toLowerCase() === champion) &&
    (q.placementMin === undefined || r.placement >= q.placementMin) &&
    (q.placementMax === undefined || r.placement <= q.placementMax) &&
    (q.days === undefined || Date.parse(r.gameCreatedAt) >= now - q.days * 86_400_000));
  const page = rows.slice(q.offset, q.offset + q.limit);
  const hasMore = q.offset + page.length < rows.length;
  const applied = {};
  for (const key of ['champion', 'placementMin', 'placementMax', 'days']) if (q[key] !== undefined) applied[key] = q[key];
  const stats = analytics(service, all);
  const body = {
    player: playerRecord(service, profile),
    latestSyncJob: publicJob(profile.state.jobs.at(-1)),
    analytics: stats,
    vorlith: profile.def.progression ? vorlith(all) : null,
    matches: page,
    filters: {
      applied,
      availableChampions: [...new Set(all.map((r) => r.championName))].sort((a, b) => a.localeCompare(b)),
    },
    pagination: { offset: q.offset, limit: q.limit, total: rows.length, hasMore, nextOffset: hasMore ? q.offset + page.length : null },
  };
  if (profile.def.progression) body.championJourney = championJourney(stats.allChampions);
  return json(200, body);
}

// Jobs move one step each time their status is read, so a client polling every 1.5 s sees
// PENDING, then RUNNING with matches found, then RUNNING half imported, then the outcome.
function advanceJob(service, profile, job) {
  if (!kActive.has(job.status)) return false;
  const now = new Date(service.now()).toISOString();
  const stored = new Set(profile.state.stored);
  const fresh = job.window.filter((i) => !stored.has(i));
  job.step += 1;
  job.updatedAt = now;
  if (job.step === 1) {
    job.status = 'RUNNING';
    job.matchesFound = job.window.length;
    return true;
  }
  if (job.step === 2) {
    job.matchesImported = Math.floor(fresh.length / 2);
    return true;
  }
  const outcome = job.outcome ?? { status: 'SUCCEEDED' };
  const remaining = Math.min(outcome.matchesRemaining ?? 0, fresh.length);
  let imported = fresh.slice(0, fresh.length - remaining);
  if (outcome.status === 'FAILED') {
    job.status = 'FAILED';
    job.error = outcome.error ?? kFailedJobText;
    imported = imported.slice(0, job.matchesImported);
  } else if (outcome.status === 'PARTIAL') {
    job.status = 'PARTIAL';
    job.matchesFailed = Math.max(1, Math.min(2, imported.length));
    imported = imported.slice(job.matchesFailed);
  } else {
    job.status = 'SUCCEEDED';
  }
  job.matchesImported = imported.length;
  job.matchesSkipped = job.window.length - fresh.length;
  job.matchesRemaining = remaining;
  profile.state.stored = [...stored, ...imported].sort((a, b) => a - b);
  if (job.status !== 'FAILED') profile.state.lastSyncedAt = now;
  return true;
}

function syncStatus(request) {
  const { service } = request;
  const profile = tracked(service, request.params.puuid);
  const job = profile.state.jobs.at(-1) ?? null;
  if (job && advanceJob(service, profile, job)) service.store.save();
  return json(200, { job: publicJob(job) });
}

function readSyncBody(body) {
  const issues = [];
  const isCount = (v, min, max) => Number.isInteger(v) && v >= min && v <= max;
  if (!isCount(body?.count, 1, 100)) issues.push({ field: 'count', message: 'count must be a whole number from 1 to 100.' });
  if (typeof body?.history !== 'boolean') issues.push({ field: 'history', message: 'history must be true or false.' });
  if (body?.history === true) {
    if (!isCount(body.start, 0, 100000)) issues.push({ field: 'start', message: 'start must be a whole number from 0.' });
    if (!isCount(body.historyQueueIndex, 0, 16)) issues.push({ field: 'historyQueueIndex', message: 'historyQueueIndex must be a whole number from 0 to 16.' });
  }
  if (issues.length > 0) throw validationError(issues, 'This sync request is not valid.');
  return { count: body.count, history: body.history, start: body.history ? body.start : 0, queueIndex: body.history ? body.historyQueueIndex : 0 };
}

async function syncStart(request) {
  const { service } = request;
  const profile = tracked(service, request.params.puuid);
  const ask = readSyncBody(await request.body());
  const running = profile.state.jobs.at(-1);
  if (running && kActive.has(running.status)) {
    return json(202, { job: publicJob(running), alreadyRunning: true,
      message: 'A sync is already running for this profile. Following it here.' });
  }
  const { syncStartsPerWindow, syncWindowSeconds } = service.store.data.settings;
  const now = service.now();
  const windowMs = syncWindowSeconds * 1000;
  profile.state.syncStarts = profile.state.syncStarts.filter((t) => now - t < windowMs);
  if (profile.state.syncStarts.length >= syncStartsPerWindow) {
    const err = rateLimited((profile.state.syncStarts[0] + windowMs - now) / 1000,
      'Riot limits how often this profile can sync.');
    err.code = 'SYNC_RATE_LIMITED';
    throw err;
  }
  profile.state.syncStarts.push(now);
  const job = makeJob({
    id: randomBytes(10).toString('hex'),
    profile: profile.def,
    history: ask.history,
    start: ask.start,
    queueIndex: ask.queueIndex,
    count: ask.count,
    nowMs: now,
    outcome: profile.state.nextOutcome,
  });
  profile.state.nextOutcome = null;
  // Only the latest few jobs are kept; the dashboard shows the last one.
  profile.state.jobs = [...profile.state.jobs.slice(-9), job];
  service.store.save();
  return json(202, { job: publicJob(job), alreadyRunning: false });
}

function matchDetails(request) {
  const { service } = request;
  const { matchId } = request.params;
  for (const [puuid, state] of Object.entries(service.store.data.profiles)) {
    const profile = tracked(service, puuid);
    const index = profile.history.findIndex((m) => m.row.matchId === matchId);
    if (index >= 0 && state.stored.includes(index)) return json(200, profile.history[index].details);
  }
  throw new ApiError(404, 'MATCH_NOT_FOUND', 'This stored match could not be found.');
}

export function register(router) {
  router.post('/api/player/lookup', lookup);
  router.get('/api/desktop/v2/player/:puuid', dashboard);
  router.get('/api/player/:puuid/sync', syncStatus);
  router.post('/api/player/:puuid/sync', syncStart);
  router.get('/api/matches/:matchId', matchDetails);
}
