import { describe, expect, it } from 'vitest';
import type { AllChampionEntry, Dashboard } from '../../profile/types';
import type { ChampionEntry, FilterId, SortId } from './records';
import { buildEntries, cardText, gradeOf, summarize, visibleEntries } from './records';

const entry = (
  championName: string,
  games: number,
  wins: number,
  top3Count: number,
  averagePlacement: number | null,
): ChampionEntry => ({
  championId: championName.length * 100 + games,
  championName,
  iconPath: null,
  games,
  wins,
  top3Count,
  top3Rate: games > 0 ? top3Count / games : 0,
  averagePlacement,
  stars: wins > 0 ? 3 : top3Count > 0 ? 2 : games > 0 ? 1 : 0,
});

// A roster that separates every order: equal wins with different games, equal games with
// different names, played champions without an average and unplayed ones.
const roster: ChampionEntry[] = [
  entry('Zed', 10, 2, 5, 3.1),
  entry('ahri', 12, 2, 4, 2.5),
  entry('Lux', 12, 0, 3, 4.0),
  entry('Ezreal', 3, 0, 0, 6.2),
  entry('Braum', 5, 0, 0, null),
  entry('Annie', 0, 0, 0, null),
  entry('Garen', 0, 0, 0, 5),
];

const names = (list: ChampionEntry[]) => list.map((e) => e.championName);

const dashboardWith = (extra: Partial<Dashboard>, all: AllChampionEntry[] = []) =>
  ({ analytics: { allChampions: all }, vorlith: null, ...extra }) as unknown as Dashboard;

describe('buildEntries', () => {
  const all: AllChampionEntry[] = [
    {
      championId: 1,
      championName: 'Annie',
      iconPath: null,
      games: 5,
      top1Count: 0,
      top3Count: 2,
      top3Rate: 0.4,
      averagePlacement: 3.6,
    },
    {
      championId: 2,
      championName: 'Olaf',
      iconPath: 'https://x.test/o.png',
      games: 4,
      top1Count: 1,
      top3Count: 1,
      top3Rate: 0.25,
      averagePlacement: 4,
    },
    {
      championId: 3,
      championName: 'Galio',
      iconPath: null,
      games: 2,
      top1Count: 0,
      top3Count: 0,
      top3Rate: 0,
      averagePlacement: 6,
    },
    {
      championId: 4,
      championName: 'Sion',
      iconPath: null,
      games: 0,
      top1Count: 0,
      top3Count: 0,
      top3Rate: 0,
      averagePlacement: null,
    },
  ];

  it('maps the roster when there is no journey, grading stars from wins, Top 3s and games', () => {
    const entries = buildEntries(dashboardWith({}, all));
    expect(entries.map((e) => [e.championName, e.wins, e.stars, gradeOf(e)])).toEqual([
      ['Annie', 0, 2, 'close'],
      ['Olaf', 1, 3, 'win'],
      ['Galio', 0, 1, 'played'],
      ['Sion', 0, 0, 'unplayed'],
    ]);
    expect(entries[1]).toMatchObject({
      iconPath: 'https://x.test/o.png',
      top3Rate: 0.25,
      averagePlacement: 4,
    });
  });

  it('prefers the journey as it comes, even an empty one', () => {
    const journey = [entry('Lux', 1, 0, 0, 5)];
    expect(buildEntries(dashboardWith({ championJourney: journey }, all))).toBe(journey);
    expect(buildEntries(dashboardWith({ championJourney: [] }, all))).toEqual([]);
    expect(buildEntries(null)).toEqual([]);
  });
});

describe('visibleEntries', () => {
  it.each<[FilterId, string[]]>([
    ['all', ['ahri', 'Annie', 'Braum', 'Ezreal', 'Garen', 'Lux', 'Zed']],
    ['wins', ['ahri', 'Zed']],
    ['close-calls', ['Lux']],
    ['no-wins', ['Braum', 'Ezreal', 'Lux']],
    ['played', ['ahri', 'Braum', 'Ezreal', 'Lux', 'Zed']],
    ['unplayed', ['Annie', 'Garen']],
  ])('filter %s keeps %j', (filter, expected) => {
    expect(names(visibleEntries(roster, filter, 'name', ''))).toEqual(expected);
  });

  it.each<[SortId, string[]]>([
    ['recommended', ['ahri', 'Annie', 'Braum', 'Ezreal', 'Garen', 'Lux', 'Zed']],
    ['name', ['ahri', 'Annie', 'Braum', 'Ezreal', 'Garen', 'Lux', 'Zed']],
    ['wins', ['ahri', 'Zed', 'Lux', 'Braum', 'Ezreal', 'Annie', 'Garen']],
    ['games', ['ahri', 'Lux', 'Zed', 'Braum', 'Ezreal', 'Annie', 'Garen']],
    ['top-three', ['Zed', 'ahri', 'Lux', 'Braum', 'Ezreal', 'Annie', 'Garen']],
    // Braum has games but no average and Garen an average but no games: both count as
    // infinitely bad and then go by games and name, like the unplayed Annie.
    ['placement', ['ahri', 'Zed', 'Lux', 'Ezreal', 'Braum', 'Annie', 'Garen']],
  ])('sort %s orders %j', (sort, expected) => {
    expect(names(visibleEntries(roster, 'all', sort, ''))).toEqual(expected);
  });

  it('searches the trimmed text without case and leaves the input list alone', () => {
    const before = names(roster);
    expect(names(visibleEntries(roster, 'all', 'games', '  AHR '))).toEqual(['ahri']);
    expect(names(visibleEntries(roster, 'wins', 'name', 'lu'))).toEqual([]);
    expect(names(roster)).toEqual(before);
  });
});

describe('card texts and summary', () => {
  it.each([
    [entry('A', 9, 1, 3, 3), '1 Arena win'],
    [entry('B', 9, 4, 5, 3), '4 Arena wins'],
    [entry('C', 9, 0, 2, 4), 'Top 3 reached, no win yet'],
    [entry('D', 9, 0, 0, 6), 'Played, no Top 3 yet'],
    [entry('E', 0, 0, 0, null), 'Not played yet'],
  ])('words %o', (value, text) => {
    expect(cardText(value)).toBe(text);
  });

  it('counts winners, Top 3 finishers and played champions over the whole roster', () => {
    expect(summarize(roster)).toEqual({ wins: 2, topThree: 3, played: 5 });
  });
});
