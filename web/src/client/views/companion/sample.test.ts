import { describe, expect, it } from 'vitest';
import type { CompanionCohort, CompanionIndex } from './sample';
import {
  chooseChampion,
  detailPath,
  filterChampions,
  lobbyOptions,
  overviewPath,
  patchOptions,
  pickDefaultSelection,
  regionLabel,
  regionOptions,
  selectPatch,
  selectRegion,
  selectTeams,
  unwrapAnswer,
} from './sample';

const cohort = (patch: string, teams: number, platform: string): CompanionCohort => ({
  patch,
  teams,
  platform,
});

// 15.10 is the newest patch although it sorts before 15.9 letter by letter; the older patch
// 15.9 has the largest lobbies of all.
const index: CompanionIndex = {
  asOf: '2026-12-14T06:00:00.000Z',
  cohorts: [
    cohort('15.9', 16, 'EUW1'),
    cohort('15.9', 8, 'NA1'),
    cohort('15.10', 4, 'KR'),
    cohort('15.10', 8, 'NA1'),
    cohort('15.10', 8, 'EUW1'),
    cohort('15.10', 8, 'BR1'),
    cohort('15.8', 8, 'EUW1'),
  ],
};

const champions = [
  { id: 103, name: 'Ahri', iconPath: null, games: 40, pickRate: 0.2, averagePlacement: 3.4 },
  { id: 21, name: 'Miss Fortune', iconPath: null, games: 30, pickRate: 0.1, averagePlacement: 4 },
];
const overview = { asOf: index.asOf, matches: 200, contributors: 90, champions };

describe('cohort selection', () => {
  it('defaults to the newest patch by number, its largest lobby and every region', () => {
    expect(pickDefaultSelection(index)).toEqual({ patch: '15.10', teams: 8, platform: 'all' });
    expect(pickDefaultSelection({ asOf: index.asOf, cohorts: [] })).toBeNull();
    expect(patchOptions(index)).toEqual(['15.10', '15.9', '15.8']);
  });

  it('offers the lobby sizes of the patch ascending and the regions of the lobby after "all"', () => {
    expect(lobbyOptions(index, '15.10')).toEqual([4, 8]);
    expect(lobbyOptions(index, '15.9')).toEqual([8, 16]);
    expect(regionOptions(index, '15.10', 8)).toEqual(['all', 'BR1', 'EUW1', 'NA1']);
    expect(regionOptions(index, '15.10', 4)).toEqual(['all', 'KR']);
    expect(['all', 'EUW1', 'kr'].map(regionLabel)).toEqual(['All sampled regions', 'EUW1', 'KR']);
  });

  it.each([
    [
      'a patch starts from its own largest lobby in every region',
      selectPatch(index, '15.9'),
      { patch: '15.9', teams: 16, platform: 'all' },
    ],
    [
      'a lobby format keeps the patch and resets the region',
      selectTeams({ patch: '15.10', teams: 8, platform: 'NA1' }, 4),
      { patch: '15.10', teams: 4, platform: 'all' },
    ],
    [
      'a region keeps patch and lobby and is sent as the cohort spells it',
      selectRegion({ patch: '15.10', teams: 8, platform: 'all' }, 'EUW1'),
      { patch: '15.10', teams: 8, platform: 'EUW1' },
    ],
  ])('%s', (_name, selection, expected) => {
    expect(selection).toEqual(expected);
  });
});

describe('requests and answers', () => {
  it('builds the queries with their pairs in the order the service reads them', () => {
    const selection = { patch: '15.10', teams: 8, platform: 'EUW1' };
    expect(overviewPath('2026-12-14T06:00:00Z', selection)).toBe(
      '/api/desktop/v2/companion?view=overview&asOf=2026-12-14T06%3A00%3A00Z&patch=15.10&teams=8&platform=EUW1',
    );
    expect(detailPath('2026-12-14T06:00:00Z', selection, 103)).toBe(
      '/api/desktop/v2/companion?view=detail&patch=15.10&teams=8&platform=EUW1&champion=103&asOf=2026-12-14T06%3A00%3A00Z',
    );
  });

  it.each([
    ['the wrapper of the view', { view: 'overview', overview: { a: 1 } }, { a: 1 }],
    ['another view', { view: 'detail', detail: {} }, undefined],
    ['a view name without its member', { view: 'overview' }, undefined],
    ['a member without the view name', { overview: {} }, undefined],
    ['no object', [{ view: 'overview', overview: {} }], undefined],
    ['null', null, undefined],
  ])('unwraps %s', (_name, body, expected) => {
    expect(unwrapAnswer(body, 'overview')).toEqual(expected);
  });
});

describe('champions', () => {
  it.each([
    ['a preferred name in another case', 'ahri', 103],
    ['no preferred name', null, 103],
    ['a preferred name that is not sampled', 'Zed', 103],
    ['a later champion', 'MISS FORTUNE', 21],
  ])('opens the right champion for %s', (_name, preferred, id) => {
    expect(chooseChampion(overview, preferred)).toBe(id);
  });

  it('opens nothing when the sample has no champions', () => {
    expect(chooseChampion({ ...overview, champions: [] }, 'Ahri')).toBeNull();
  });

  it('searches names without case after trimming the text', () => {
    expect(filterChampions(champions, '  FORT ').map((c) => c.id)).toEqual([21]);
    expect(filterChampions(champions, '')).toHaveLength(2);
    expect(filterChampions(champions, 'zz')).toEqual([]);
  });
});
