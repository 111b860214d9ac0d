// Records the service answers for a tracked profile, as the workspace views read them. The
// service owns these shapes; the client reads them defensively and never writes them back.

export interface TrackedPlayer {
  puuid: string;
  gameName: string;
  tagLine: string;
  platform: string;
  region: string;
  profileIconUrl: string | null;
  lastSyncedAt: string | null;
  isDemo: boolean;
}

export type SyncStatus = 'PENDING' | 'RUNNING' | 'SUCCEEDED' | 'PARTIAL' | 'FAILED';

export interface SyncJob {
  status: SyncStatus;
  history: boolean;
  historyStart: number;
  historyQueueIndex: number;
  requestedCount: number;
  matchesRemaining: number;
  hasMore: boolean;
  hasNextHistoryQueue: boolean;
  matchesFound: number;
  matchesImported: number;
  matchesSkipped: number;
  matchesFailed: number;
  error: string | null;
}

// The client's position in an import.
export interface SyncCursor {
  history: boolean;
  start: number;
  queueIndex: number;
  chunks: number;
}

export interface Filters {
  champion?: string;
  placementMin?: number;
  placementMax?: number;
  days?: number;
}

export interface ChampionSummary {
  championId: number;
  championName: string;
  iconPath: string | null;
  games: number;
  bestPlacement: number | null;
}

export interface AllChampionEntry {
  championId: number;
  championName: string;
  iconPath: string | null;
  games: number;
  top1Count: number;
  top3Count: number;
  top3Rate: number;
  averagePlacement: number | null;
}

export interface ChampionJourneyEntry {
  championId: number;
  championName: string;
  iconPath: string | null;
  games: number;
  wins: number;
  top3Count: number;
  top3Rate: number;
  averagePlacement: number | null;
  stars: number;
}

export interface VorlithAchievement {
  id: string;
  name: string;
  description: string;
  apex: boolean;
  unlocked: boolean;
  current: number;
  target: number;
  progressLabel: string;
}

export interface VorlithRecord {
  tier: { name: string };
  nextTier: { name: string; minimumResonance: number } | null;
  resonance: number;
  achievements: VorlithAchievement[];
  singularityUnlocked: boolean;
}

export interface Teammate {
  championId: number;
  championName: string;
  iconPath: string | null;
  riotIdGameName: string | null;
  riotIdTagline: string | null;
}

export interface MatchRow {
  matchId: string;
  placement: number;
  championId: number;
  championName: string;
  iconPath: string | null;
  gameCreatedAt: string;
  gameDuration: number;
  kills: number;
  deaths: number;
  assists: number;
  teamCount: number;
  teammates: Teammate[];
}

export interface Analytics {
  totals: { totalMatches: number; totalPlaytimeSeconds: number };
  placement: {
    average: number | null;
    ratedMatches: number;
    top3Rate: number;
    top3Count: number;
    best: number | null;
    top1Rate: number;
  };
  trend: { direction: string; delta: number | null };
  champions: ChampionSummary[];
  allChampions: AllChampionEntry[];
}

export interface Pagination {
  offset: number;
  limit: number;
  total: number;
  hasMore: boolean;
  nextOffset: number | null;
}

export interface Dashboard {
  player: TrackedPlayer;
  latestSyncJob: SyncJob | null;
  analytics: Analytics;
  championJourney?: ChampionJourneyEntry[];
  vorlith: VorlithRecord | null;
  matches: MatchRow[];
  filters: {
    applied: { champion?: string; placementMax?: number; days?: number };
    availableChampions: string[];
  };
  pagination: Pagination;
}

export interface LoadoutEntry {
  id: number;
  slot: number;
  name: string | null;
  iconPath: string | null;
}

export interface Participant {
  championId: number;
  championName: string;
  iconPath: string | null;
  riotIdGameName: string | null;
  riotIdTagline: string | null;
  kills: number;
  deaths: number;
  assists: number;
  augments: LoadoutEntry[];
  items: LoadoutEntry[];
}

export interface MatchDetails {
  match: { gameCreatedAt: string; gameDuration: number; teamCount: number; gameVersion: string };
  subteams: { subteamId: number; placement: number; participants: Participant[] }[];
  topHalfBoundary: number;
  unassignedParticipants: Participant[];
}

export type LoadState = 'idle' | 'loading' | 'ready' | 'error';
