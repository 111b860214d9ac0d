import { readDashboard, readJobAnswer, readMatchDetails } from './readers';
import { describe, expect, it } from 'vitest';
import { dashboard, job, matchRow, participant } from './testing';

// A deep copy with one member changed; `undefined` removes it.
function edit(base: object, path: string[], value: unknown): unknown {
  const copy = JSON.parse(JSON.stringify(base)) as Record<string, unknown>;
  let record = copy;
  for (const key of path.slice(0, -1)) record = record[key] as Record<string, unknown>;
  const last = path.at(-1) as string;
  record[last] = value;
  // Serialising drops a member set to undefined, as an answer without it would come.
  return JSON.parse(JSON.stringify(copy)) as unknown;
}

const details = {
  match: {
    gameCreatedAt: '2026-02-27T18:30:00Z',
    gameDuration: 1265,
    teamCount: 8,
    gameVersion: '14.1',
  },
  subteams: [{ subteamId: 1, placement: 2, participants: [participant()] }],
  topHalfBoundary: 4,
  unassignedParticipants: [participant({ championName: 'Lux' })],
};

describe('readDashboard', () => {
  it('reads a whole dashboard as it came', () => {
    const board = dashboard({ latestSyncJob: job({ status: 'RUNNING' }) });
    expect(readDashboard(JSON.parse(JSON.stringify(board)))).toEqual(board);
  });

  it.each([
    ['not an object', [], null],
    ['no player', ['player'], undefined],
    ['a player without a puuid', ['player', 'puuid'], undefined],
    ['a game name that is a number', ['player', 'gameName'], 7],
    ['no analytics', ['analytics'], undefined],
    ['totals that are a string', ['analytics', 'totals'], 'many'],
    ['a total that is text', ['analytics', 'totals', 'totalMatches'], '120'],
    ['a trend delta that is an object', ['analytics', 'trend', 'delta'], {}],
    ['matches that are an object', ['matches'], {}],
    ['no pagination', ['pagination'], undefined],
    ['a negative offset', ['pagination', 'offset'], -50],
    ['a next offset of text', ['pagination', 'nextOffset'], '50'],
    ['a journey that is not a list', ['championJourney'], 'all'],
    ['a Vorlith record without a tier', ['vorlith'], { resonance: 3, achievements: [] }],
    ['an unknown sync status', ['latestSyncJob'], { status: 'SLEEPING' }],
  ])('refuses %s', (_name, path, value) => {
    const body = path.length === 0 ? value : edit(dashboard(), path, value);
    expect(readDashboard(body)).toBeNull();
  });

  it('fills what may be absent and leaves out rows it cannot read', () => {
    const body = edit(dashboard(), ['filters'], undefined) as Record<string, unknown>;
    delete (body['player'] as Record<string, unknown>)['isDemo'];
    delete (body['analytics'] as Record<string, unknown>)['allChampions'];
    body['matches'] = [
      matchRow(),
      { matchId: 'EUW1_7101', championName: 'Lux' },
      { matchId: 'EUW1_7102', championName: 7 },
      null,
    ];
    body['championJourney'] = [{ championId: 1, championName: 'Annie', stars: 9 }];
    const read = readDashboard(body);
    expect(read?.player.isDemo).toBe(false);
    expect(read?.analytics.allChampions).toEqual([]);
    expect(read?.filters).toEqual({ applied: {}, availableChampions: [] });
    expect(read?.matches.map((row) => row.matchId)).toEqual(['EUW1_7100']);
    expect(read?.championJourney?.[0]).toMatchObject({ games: 0, iconPath: null, stars: 3 });
  });

  it('keeps a row with only its key members, defaulting the figures', () => {
    const read = readDashboard(
      edit(dashboard(), ['matches'], [{ matchId: 'M', placement: 3, championName: 'Lux' }]),
    );
    expect(read?.matches[0]).toEqual({
      matchId: 'M',
      placement: 3,
      championId: 0,
      championName: 'Lux',
      iconPath: null,
      gameCreatedAt: '',
      gameDuration: 0,
      kills: 0,
      deaths: 0,
      assists: 0,
      teamCount: 0,
      teammates: [],
    });
  });
});

describe('readMatchDetails', () => {
  it('reads a stored match, and a match without unassigned players has none', () => {
    expect(readMatchDetails(details)).toEqual(details);
    expect(readMatchDetails(edit(details, ['unassignedParticipants'], undefined))).toEqual({
      ...details,
      unassignedParticipants: [],
    });
  });

  it.each([
    ['null', [], null],
    ['no subteams', ['subteams'], undefined],
    ['subteams that are an object', ['subteams'], {}],
    ['no match record', ['match'], undefined],
    ['unassigned players that are a number', ['unassignedParticipants'], 3],
    ['a patch that is a number', ['match', 'gameVersion'], 14.1],
  ])('refuses %s', (_name, path, value) => {
    const body = path.length === 0 ? value : edit(details, path, value);
    expect(readMatchDetails(body)).toBeNull();
  });
});

describe('readJobAnswer', () => {
  it.each([
    ['a job', { job: job({ status: 'RUNNING' }) }, 'RUNNING'],
    ['no job', { job: null }, null],
    ['a job without a status', { job: { history: true } }, null],
    ['a fractional history start', { job: { ...job(), historyStart: 1.5 } }, null],
    ['a body that is a list', [job()], null],
  ])('reads %s', (_name, body, status) => {
    expect(readJobAnswer(body)?.status ?? null).toBe(status);
  });
});
