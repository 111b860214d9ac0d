// Deterministic demo data for tracked profiles. Everything here follows from the seed text
// and the anchor time saved with the data file, so a restart (or another machine) shows the
// same matches, champions and placements; only --reset moves the anchor to the current hour.
import { createHash } from 'node:crypto';
import {
  augmentImage,
  championImage,
  itemImage,
  kAugments,
  kChampions,
  kItems,
  kLobbyPlayers,
  profileIconImage,
} from './catalog.mjs';

export const kDefaultSeed = 'quenbrastile-dev-1';
const kTeams = 8;
const kPlayersPerTeam = 2;

// The demo profiles. `queues` are the lengths of the profile's history queues, newest queue
// first; `stored` is the window of that history the service already holds after a reset, so
// a recent sync finds the newest few and a full-history import finds the oldest ones.
export const kDemoProfiles = [
  {
    key: 'vexa',
    gameName: 'Vexa Lumen',
    tagLine: 'EUW',
    platform: 'euw1',
    region: 'Europe',
    profileIconId: 5367,
    isDemo: false,
    queues: [400, 60],
    stored: { from: 8, count: 392 },
    skill: [17, 16, 15, 13, 11, 10, 9, 9],
    favourites: 22,
    progression: true,
    lastSyncedHoursAgo: 20,
  },
  {
    key: 'comet',
    gameName: 'Quiet Comet',
    tagLine: 'NA1',
    platform: 'na1',
    region: 'Americas',
    profileIconId: 4644,
    isDemo: true,
    queues: [9],
    stored: { from: 2, count: 5 },
    skill: [6, 8, 10, 12, 13, 14, 15, 16],
    favourites: 4,
    progression: false,
    lastSyncedHoursAgo: 200,
  },
  {
    key: 'ember',
    gameName: 'Ember Tide',
    tagLine: 'EUW',
    platform: 'euw1',
    region: 'Europe',
    profileIconId: 4658,
    isDemo: false,
    queues: [150, 50],
    stored: { from: 0, count: 50 },
    skill: [12, 13, 13, 12, 11, 10, 9, 8],
    favourites: 8,
    progression: false,
    lastSyncedHoursAgo: 1,
    // A full-history import is already running when the profile is first looked up: its first
    // batch is stored and the service is reading the second one.
    runningImport: { start: 50, queueIndex: 0 },
  },
  {
    key: 'fresh',
    gameName: 'Fresh Start',
    tagLine: 'KR1',
    platform: 'kr',
    region: 'Asia',
    profileIconId: 29,
    isDemo: false,
    queues: [6],
    stored: { from: 0, count: 0 },
    skill: [10, 10, 10, 10, 10, 10, 10, 10],
    favourites: 3,
    progression: false,
    lastSyncedHoursAgo: null,
  },
];

function hashNumber(text) {
  return createHash('sha256').update(text).digest().readUInt32LE(0);
}

// mulberry32: small, fast and good enough to make demo data look varied.
export function makeRandom(seedText) {
  let state = hashNumber(seedText);
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (min, max) => min + Math.floor(next() * (max - min + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    weighted(weights) {
      const total = weights.reduce((a, b) => a + b, 0);
      let roll = next() * total;
      for (let i = 0; i < weights.length; i += 1) {
        roll -= weights[i];
        if (roll < 0) return i;
      }
      return weights.length - 1;
    },
    shuffle(list) {
      const copy = [...list];
      for (let i = copy.length - 1; i > 0; i -= 1) {
        const j = Math.floor(next() * (i + 1));
        [copy[i], copy[j]] = [copy[j], copy[i]];
      }
      return copy;
    },
  };
}

export function puuidFor(seed, key) {
  return createHash('sha512').update(`${seed}/puuid/${key}`).digest('base64url').slice(0, 78);
}

export function historyLength(profile) {
  return profile.queues.reduce((a, b) => a + b, 0);
}

// The part of the history one job reads: the newest `count` matches for a recent sync, or
// the window [start, start + count) of one history queue for a full-history batch.
export function jobWindow(profile, history, start, queueIndex, count) {
  if (!history) {
    return { indices: [...Array(Math.min(count, historyLength(profile))).keys()], hasMore: false, hasNextHistoryQueue: false };
  }
  if (queueIndex >= profile.queues.length) return { indices: [], hasMore: false, hasNextHistoryQueue: false };
  const base = profile.queues.slice(0, queueIndex).reduce((a, b) => a + b, 0);
  const length = profile.queues[queueIndex];
  const end = Math.min(start + count, length);
  const indices = [];
  for (let i = start; i < end; i += 1) indices.push(base + i);
  const hasMore = end < length;
  return { indices, hasMore, hasNextHistoryQueue: !hasMore && queueIndex + 1 < profile.queues.length };
}

// A sync job as the service keeps it: the public record plus the window it reads, how many
// steps it has taken and the outcome a test asked for.
export function makeJob({ id, profile, history, start, queueIndex, count, nowMs, outcome = null }) {
  const window = jobWindow(profile, history, start, queueIndex, count);
  const stamp = new Date(nowMs).toISOString();
  return {
    id,
    status: 'PENDING',
    history,
    historyStart: start,
    historyQueueIndex: queueIndex,
    requestedCount: count,
    matchesRemaining: 0,
    hasMore: window.hasMore,
    hasNextHistoryQueue: window.hasNextHistoryQueue,
    matchesFound: 0,
    matchesImported: 0,
    matchesSkipped: 0,
    matchesFailed: 0,
    error: null,
    createdAt: stamp,
    updatedAt: stamp,
    window: window.indices,
    step: 0,
    outcome,
  };
}

// The import a profile has in progress when the data is seeded: already past its first read, so
// it reports RUNNING with the matches it found.
function runningJob(seed, profile, anchorMs) {
  const { start, queueIndex } = profile.runningImport;
  const job = makeJob({
    id: createHash('sha256').update(`${seed}/job/${profile.key}`).digest('hex').slice(0, 20),
    profile,
    history: true,
    start,
    queueIndex,
    count: 50,
    nowMs: anchorMs - 90_000,
  });
  job.status = 'RUNNING';
  job.step = 1;
  job.matchesFound = job.window.length;
  return job;
}

// Initial per-profile state kept in the data file (what the service has stored so far).
export function seedProfileState(seed, anchorMs) {
  const profiles = {};
  for (const profile of kDemoProfiles) {
    const puuid = puuidFor(seed, profile.key);
    const stored = [];
    for (let i = 0; i < profile.stored.count; i += 1) stored.push(profile.stored.from + i);
    profiles[puuid] = {
      key: profile.key,
      stored,
      lastSyncedAt:
        profile.lastSyncedHoursAgo === null
          ? null
          : new Date(anchorMs - profile.lastSyncedHoursAgo * 3600_000).toISOString(),
      jobs: profile.runningImport ? [runningJob(seed, profile, anchorMs)] : [],
      syncStarts: [],
      nextOutcome: null,
    };
  }
  return profiles;
}

function patchFor(createdMs, anchorMs) {
  const fortnights = Math.floor((anchorMs - createdMs) / (14 * 86400_000));
  const minor = 23 - fortnights;
  return minor > 0 ? `14.${minor}` : `13.${24 + minor}`;
}

function gear(random, origin, participantPlacement) {
  const augmentCount = participantPlacement <= 4 ? 4 : participantPlacement <= 6 ? 3 : 2;
  const augments = random.shuffle(kAugments).slice(0, augmentCount).map((augment, index) => ({
    id: augment.id,
    slot: index + 1,
    name: augment.name,
    iconPath: augmentImage(origin, augment.id),
  }));
  const itemCount = Math.max(2, 7 - Math.ceil(participantPlacement / 2) + random.int(-1, 0));
  const items = random.shuffle(kItems).slice(0, itemCount).map((item, index) => ({
    id: item.id,
    slot: index,
    name: item.name,
    iconPath: itemImage(origin, item.id),
  }));
  return { augments, items };
}

function participant(random, origin, champion, player, placement) {
  const deaths = random.int(placement <= 2 ? 2 : 4, placement <= 2 ? 6 : 9);
  return {
    championId: champion.championId,
    championName: champion.championName,
    iconPath: championImage(origin, champion.championName),
    riotIdGameName: player.gameName,
    riotIdTagline: player.tagLine,
    kills: random.int(Math.max(0, 9 - placement), 22 - placement * 2),
    deaths,
    assists: random.int(2, 16 - placement),
    ...gear(random, origin, placement),
  };
}

// Builds the complete history of one profile: index 0 is the newest match. Each entry holds
// the match row the dashboard lists and the details the match request answers.
function generateHistory(seed, profile, anchorMs, origin) {
  const random = makeRandom(`${seed}/history/${profile.key}`);
  const favourites = random.shuffle(kChampions).slice(0, profile.favourites);
  const favouriteWeights = favourites.map((_, index) => Math.max(1, 30 - index * 2));
  const prefix = profile.platform.toUpperCase();
  const matches = [];
  let created = anchorMs - random.int(1, 5) * 3600_000;
  let matchNumber = 7_190_000_000 - random.int(0, 900_000);
  for (let index = 0; index < historyLength(profile); index += 1) {
    const champion =
      random.next() < 0.85 ? favourites[random.weighted(favouriteWeights)] : random.pick(kChampions);
    const placement = random.weighted(profile.skill) + 1;
    const gameDuration = 720 + (kTeams - placement) * 70 + random.int(0, 240);
    const lobbyChampions = random.shuffle(kChampions.filter((c) => c.championId !== champion.championId));
    const lobbyPlayers = random.shuffle(kLobbyPlayers);
    const subteamIds = random.shuffle([1, 2, 3, 4, 5, 6, 7, 8]);
    const subteams = [];
    let playerRow = null;
    for (let rank = 1; rank <= kTeams; rank += 1) {
      const participants = [];
      for (let seat = 0; seat < kPlayersPerTeam; seat += 1) {
        const n = (rank - 1) * kPlayersPerTeam + seat;
        const isTracked = rank === placement && seat === 0;
        const who = isTracked ? { gameName: profile.gameName, tagLine: profile.tagLine } : lobbyPlayers[n % lobbyPlayers.length];
        participants.push(participant(random, origin, isTracked ? champion : lobbyChampions[n], who, rank));
      }
      subteams.push({ subteamId: subteamIds[rank - 1], placement: rank, participants });
      if (rank === placement) playerRow = participants[0];
    }
    // Now and then the stored data lost the tracked player's teammate: it shows up as an
    // unassigned participant and the history row reads as a solo record.
    const unassignedParticipants = [];
    if (index % 37 === 17) {
      const team = subteams[placement - 1];
      unassignedParticipants.push(team.participants.pop());
    }
    const teammates = subteams[placement - 1].participants.slice(1).map((p) => ({
      championId: p.championId,
      championName: p.championName,
      iconPath: p.iconPath,
      riotIdGameName: p.riotIdGameName,
      riotIdTagline: p.riotIdTagline,
    }));
    const matchId = `${prefix}_${matchNumber}`;
    const gameCreatedAt = new Date(created).toISOString();
    matches.push({
      row: {
        matchId,
        placement,
        championId: champion.championId,
        championName: champion.championName,
        iconPath: index % 41 === 29 ? null : championImage(origin, champion.championName),
        gameCreatedAt,
        gameDuration,
        kills: playerRow.kills,
        deaths: playerRow.deaths,
        assists: playerRow.assists,
        teamCount: kTeams,
        teammates,
      },
      details: {
        match: { matchId, gameCreatedAt, gameDuration, teamCount: kTeams, gameVersion: patchFor(created, anchorMs) },
        subteams: [...subteams].sort((a, b) => a.placement - b.placement),
        topHalfBoundary: kTeams / 2,
        unassignedParticipants,
      },
    });
    created -= random.int(45, 14 * 60) * 60_000;
    matchNumber -= random.int(20_000, 400_000);
  }
  return matches;
}

const cache = new Map();

export function historyFor(seed, profile, anchorMs, origin) {
  const key = `${seed}|${profile.key}|${anchorMs}|${origin}`;
  if (!cache.has(key)) cache.set(key, generateHistory(seed, profile, anchorMs, origin));
  return cache.get(key);
}

export function profileIconUrl(origin, profile) {
  return profileIconImage(origin, profile.profileIconId);
}
