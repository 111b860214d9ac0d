// Checked readers for the tracked profile's service answers: the dashboard, the sync job and
// the stored match. Each turns an answer body into the record the views read, or returns null
// when the body does not have the shape the views rely on, so that a wrong answer ends in the
// view's failure sentence instead of an exception while rendering.
//
// What is required and what may be absent follows what the views need to show something true:
// the records that structure a screen (the player, the analytics, the match page, the paging,
// the teams of a match) must be there; a figure that is absent reads as its empty value ("—",
// zero, no picture). A member that is present with the wrong type always makes the answer
// wrong, because it means the service and the client disagree about the record. An entry of a
// list that cannot be read is left out, as the community readers do, so one odd row does not
// hide a whole page.
import { isRecord } from '../../shared/isRecord';
import type {
  AllChampionEntry,
  Analytics,
  ChampionJourneyEntry,
  ChampionSummary,
  Dashboard,
  LoadoutEntry,
  MatchDetails,
  MatchRow,
  Pagination,
  Participant,
  SyncJob,
  SyncStatus,
  Teammate,
  TrackedPlayer,
  VorlithAchievement,
  VorlithRecord,
} from './types';

// Thrown inside the readers only; every public reader turns it into null.
class WrongShape extends Error {}

type Fields = Record<string, unknown>;

function fields(value: unknown): Fields {
  if (!isRecord(value)) throw new WrongShape();
  return value;
}

function absent(value: unknown): boolean {
  return value === undefined;
}

function text(record: Fields, key: string): string {
  const value = record[key];
  if (typeof value !== 'string') throw new WrongShape();
  return value;
}

function textOr(record: Fields, key: string, fallback: string): string {
  return absent(record[key]) ? fallback : text(record, key);
}

function textOrNull(record: Fields, key: string): string | null {
  const value = record[key];
  return value === null || absent(value) ? null : text(record, key);
}

function count(record: Fields, key: string): number {
  const value = record[key];
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new WrongShape();
  return value;
}

function countOr(record: Fields, key: string, fallback: number): number {
  return absent(record[key]) ? fallback : count(record, key);
}

function countOrNull(record: Fields, key: string): number | null {
  const value = record[key];
  return value === null || absent(value) ? null : count(record, key);
}

function flag(record: Fields, key: string, fallback = false): boolean {
  const value = record[key];
  if (absent(value)) return fallback;
  if (typeof value !== 'boolean') throw new WrongShape();
  return value;
}

// A list whose unreadable entries are left out. The list itself must be an array.
function entries<T>(value: unknown, read: (entry: unknown) => T): T[] {
  if (!Array.isArray(value)) throw new WrongShape();
  const result: T[] = [];
  for (const entry of value) {
    try {
      result.push(read(entry));
    } catch (error) {
      if (!(error instanceof WrongShape)) throw error;
    }
  }
  return result;
}

function entriesOr<T>(record: Fields, key: string, read: (entry: unknown) => T): T[] {
  return absent(record[key]) ? [] : entries(record[key], read);
}

function shielded<T>(read: () => T): T | null {
  try {
    return read();
  } catch (error) {
    if (error instanceof WrongShape) return null;
    throw error;
  }
}

// ---- The tracked player and the sync job ----

function player(value: unknown): TrackedPlayer {
  const record = fields(value);
  const puuid = text(record, 'puuid');
  if (puuid === '') throw new WrongShape();
  return {
    puuid,
    gameName: text(record, 'gameName'),
    tagLine: text(record, 'tagLine'),
    platform: textOr(record, 'platform', ''),
    region: textOr(record, 'region', ''),
    profileIconUrl: textOrNull(record, 'profileIconUrl'),
    lastSyncedAt: textOrNull(record, 'lastSyncedAt'),
    isDemo: flag(record, 'isDemo'),
  };
}

const SYNC_STATUSES: readonly SyncStatus[] = [
  'PENDING',
  'RUNNING',
  'SUCCEEDED',
  'PARTIAL',
  'FAILED',
];

// The batch window of a job steers the next history request, so it must be a whole number
// that is not negative; a figure that is only shown may be anything finite.
function position(record: Fields, key: string): number {
  const value = countOr(record, key, 0);
  if (!Number.isInteger(value) || value < 0) throw new WrongShape();
  return value;
}

function syncJob(value: unknown): SyncJob {
  const record = fields(value);
  const status = record['status'];
  if (!SYNC_STATUSES.includes(status as SyncStatus)) throw new WrongShape();
  return {
    status: status as SyncStatus,
    history: flag(record, 'history'),
    historyStart: position(record, 'historyStart'),
    historyQueueIndex: position(record, 'historyQueueIndex'),
    requestedCount: position(record, 'requestedCount'),
    matchesRemaining: countOr(record, 'matchesRemaining', 0),
    hasMore: flag(record, 'hasMore'),
    hasNextHistoryQueue: flag(record, 'hasNextHistoryQueue'),
    matchesFound: countOr(record, 'matchesFound', 0),
    matchesImported: countOr(record, 'matchesImported', 0),
    matchesSkipped: countOr(record, 'matchesSkipped', 0),
    matchesFailed: countOr(record, 'matchesFailed', 0),
    error: textOrNull(record, 'error'),
  };
}

// The job in a sync start or status answer ({ job: … }), or null when there is none that reads.
export function readJobAnswer(body: unknown): SyncJob | null {
  if (!isRecord(body)) return null;
  return shielded(() => syncJob(body['job']));
}

// ---- The dashboard ----

function championSummary(value: unknown): ChampionSummary {
  const record = fields(value);
  return {
    championId: count(record, 'championId'),
    championName: text(record, 'championName'),
    iconPath: textOrNull(record, 'iconPath'),
    games: countOr(record, 'games', 0),
    bestPlacement: countOrNull(record, 'bestPlacement'),
  };
}

function allChampion(value: unknown): AllChampionEntry {
  const record = fields(value);
  return {
    championId: count(record, 'championId'),
    championName: text(record, 'championName'),
    iconPath: textOrNull(record, 'iconPath'),
    games: countOr(record, 'games', 0),
    top1Count: countOr(record, 'top1Count', 0),
    top3Count: countOr(record, 'top3Count', 0),
    top3Rate: countOr(record, 'top3Rate', 0),
    averagePlacement: countOrNull(record, 'averagePlacement'),
  };
}

function journeyEntry(value: unknown): ChampionJourneyEntry {
  const record = fields(value);
  const stars = countOr(record, 'stars', 0);
  return {
    championId: count(record, 'championId'),
    championName: text(record, 'championName'),
    iconPath: textOrNull(record, 'iconPath'),
    games: countOr(record, 'games', 0),
    wins: countOr(record, 'wins', 0),
    top3Count: countOr(record, 'top3Count', 0),
    top3Rate: countOr(record, 'top3Rate', 0),
    averagePlacement: countOrNull(record, 'averagePlacement'),
    // The card draws exactly three stars, so the grade is kept within them.
    stars: Math.min(3, Math.max(0, Math.trunc(stars))),
  };
}

function analytics(value: unknown): Analytics {
  const record = fields(value);
  const totals = fields(record['totals']);
  const placement = fields(record['placement']);
  const trend = fields(record['trend']);
  return {
    totals: {
      totalMatches: countOr(totals, 'totalMatches', 0),
      totalPlaytimeSeconds: countOr(totals, 'totalPlaytimeSeconds', 0),
    },
    placement: {
      average: countOrNull(placement, 'average'),
      ratedMatches: countOr(placement, 'ratedMatches', 0),
      top3Rate: countOr(placement, 'top3Rate', 0),
      top3Count: countOr(placement, 'top3Count', 0),
      best: countOrNull(placement, 'best'),
      top1Rate: countOr(placement, 'top1Rate', 0),
    },
    trend: {
      direction: textOr(trend, 'direction', ''),
      delta: countOrNull(trend, 'delta'),
    },
    champions: entriesOr(record, 'champions', championSummary),
    allChampions: entriesOr(record, 'allChampions', allChampion),
  };
}

function achievement(value: unknown): VorlithAchievement {
  const record = fields(value);
  return {
    id: text(record, 'id'),
    name: text(record, 'name'),
    description: textOr(record, 'description', ''),
    apex: flag(record, 'apex'),
    unlocked: flag(record, 'unlocked'),
    current: countOr(record, 'current', 0),
    target: countOr(record, 'target', 0),
    progressLabel: textOr(record, 'progressLabel', ''),
  };
}

function vorlith(value: unknown): VorlithRecord | null {
  if (value === null || absent(value)) return null;
  const record = fields(value);
  const next = record['nextTier'];
  let nextTier: VorlithRecord['nextTier'] = null;
  if (next !== null && !absent(next)) {
    const tier = fields(next);
    nextTier = { name: text(tier, 'name'), minimumResonance: count(tier, 'minimumResonance') };
  }
  return {
    tier: { name: text(fields(record['tier']), 'name') },
    nextTier,
    resonance: countOr(record, 'resonance', 0),
    achievements: entriesOr(record, 'achievements', achievement),
    singularityUnlocked: flag(record, 'singularityUnlocked'),
  };
}

function teammate(value: unknown): Teammate {
  const record = fields(value);
  return {
    championId: countOr(record, 'championId', 0),
    championName: text(record, 'championName'),
    iconPath: textOrNull(record, 'iconPath'),
    riotIdGameName: textOrNull(record, 'riotIdGameName'),
    riotIdTagline: textOrNull(record, 'riotIdTagline'),
  };
}

function matchRow(value: unknown): MatchRow {
  const record = fields(value);
  const matchId = text(record, 'matchId');
  if (matchId === '') throw new WrongShape();
  return {
    matchId,
    placement: count(record, 'placement'),
    championId: countOr(record, 'championId', 0),
    championName: text(record, 'championName'),
    iconPath: textOrNull(record, 'iconPath'),
    gameCreatedAt: textOr(record, 'gameCreatedAt', ''),
    gameDuration: countOr(record, 'gameDuration', 0),
    kills: countOr(record, 'kills', 0),
    deaths: countOr(record, 'deaths', 0),
    assists: countOr(record, 'assists', 0),
    teamCount: countOr(record, 'teamCount', 0),
    teammates: entriesOr(record, 'teammates', teammate),
  };
}

function filters(value: unknown): Dashboard['filters'] {
  if (absent(value)) return { applied: {}, availableChampions: [] };
  const record = fields(value);
  const applied: Dashboard['filters']['applied'] = {};
  if (!absent(record['applied'])) {
    const given = fields(record['applied']);
    const champion = textOrNull(given, 'champion');
    const placementMax = countOrNull(given, 'placementMax');
    const days = countOrNull(given, 'days');
    if (champion !== null) applied.champion = champion;
    if (placementMax !== null) applied.placementMax = placementMax;
    if (days !== null) applied.days = days;
  }
  const availableChampions = entriesOr(record, 'availableChampions', (entry) => {
    if (typeof entry !== 'string') throw new WrongShape();
    return entry;
  });
  return { applied, availableChampions };
}

function pagination(value: unknown): Pagination {
  const record = fields(value);
  return {
    offset: position(record, 'offset'),
    limit: position(record, 'limit'),
    total: position(record, 'total'),
    hasMore: flag(record, 'hasMore'),
    nextOffset: (() => {
      const next = countOrNull(record, 'nextOffset');
      if (next !== null && (!Number.isInteger(next) || next < 0)) throw new WrongShape();
      return next;
    })(),
  };
}

function dashboard(value: unknown): Dashboard {
  const record = fields(value);
  const job = record['latestSyncJob'];
  const journey = record['championJourney'];
  const result: Dashboard = {
    player: player(record['player']),
    latestSyncJob: job === null || absent(job) ? null : syncJob(job),
    analytics: analytics(record['analytics']),
    vorlith: vorlith(record['vorlith']),
    matches: entries(record['matches'], matchRow),
    filters: filters(record['filters']),
    pagination: pagination(record['pagination']),
  };
  if (!absent(journey) && journey !== null) {
    result.championJourney = entries(journey, journeyEntry);
  }
  return result;
}

// The dashboard in a 2xx answer body, or null when the body is not one.
export function readDashboard(body: unknown): Dashboard | null {
  return shielded(() => dashboard(body));
}

// ---- The stored match ----

function loadoutEntry(value: unknown): LoadoutEntry {
  const record = fields(value);
  return {
    id: count(record, 'id'),
    slot: countOr(record, 'slot', 0),
    name: textOrNull(record, 'name'),
    iconPath: textOrNull(record, 'iconPath'),
  };
}

// A match participant is read as a teammate is, plus the scores and the loadout.
function participant(value: unknown): Participant {
  const record = fields(value);
  return {
    ...teammate(value),
    kills: countOr(record, 'kills', 0),
    deaths: countOr(record, 'deaths', 0),
    assists: countOr(record, 'assists', 0),
    augments: entriesOr(record, 'augments', loadoutEntry),
    items: entriesOr(record, 'items', loadoutEntry),
  };
}

function subteam(value: unknown): MatchDetails['subteams'][number] {
  const record = fields(value);
  return {
    subteamId: count(record, 'subteamId'),
    placement: count(record, 'placement'),
    participants: entriesOr(record, 'participants', participant),
  };
}

function matchDetails(value: unknown): MatchDetails {
  const record = fields(value);
  const match = fields(record['match']);
  return {
    match: {
      gameCreatedAt: textOr(match, 'gameCreatedAt', ''),
      gameDuration: countOr(match, 'gameDuration', 0),
      teamCount: countOr(match, 'teamCount', 0),
      gameVersion: textOr(match, 'gameVersion', ''),
    },
    subteams: entries(record['subteams'], subteam),
    topHalfBoundary: countOr(record, 'topHalfBoundary', 0),
    unassignedParticipants: entriesOr(record, 'unassignedParticipants', participant),
  };
}

// The stored match in a 2xx answer body, or null when the body is not one.
export function readMatchDetails(body: unknown): MatchDetails | null {
  return shielded(() => matchDetails(body));
}
