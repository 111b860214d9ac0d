// The page runs with the English locale in tests, so the expected texts are the English forms.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DASH,
  displayLocale,
  formatClockTime,
  formatCount,
  formatDecimal,
  formatDuration,
  formatPercent,
  formatShortDate,
  formatSyncTime,
  initialsFor,
} from './format';

describe('display functions', () => {
  it.each([
    ['formatCount', formatCount(null), DASH],
    ['formatCount', formatCount(Number.NaN), DASH],
    ['formatCount', formatCount(Number.POSITIVE_INFINITY), DASH],
    ['formatCount', formatCount(0), '0'],
    ['formatCount', formatCount(9_999), '9,999'],
    ['formatCount', formatCount(12_345), '12.3K'],
    ['formatCount', formatCount(-12_345), '-12.3K'],
    ['formatCount', formatCount(1_250_000), '1.3M'],
    ['formatCount', formatCount(12.345), '12.3'],
    ['formatDecimal', formatDecimal(null), DASH],
    ['formatDecimal', formatDecimal(4.56), '4.6'],
    ['formatDecimal', formatDecimal(4.56, 2), '4.56'],
    ['formatDecimal', formatDecimal(4, 2), '4'],
    ['formatDecimal', formatDecimal(12_345.67), '12,345.7'],
    ['formatPercent', formatPercent(undefined), DASH],
    ['formatPercent', formatPercent(0.456), '46%'],
    ['formatPercent', formatPercent(1), '100%'],
    ['formatDuration', formatDuration(null), DASH],
    ['formatDuration', formatDuration(-1), DASH],
    ['formatDuration', formatDuration(Number.NaN), DASH],
    ['formatDuration', formatDuration(0), '0m'],
    ['formatDuration', formatDuration(59), '0m'],
    ['formatDuration', formatDuration(1_799.9), '29m'],
    ['formatDuration', formatDuration(3_600), '1h 0m'],
    ['formatDuration', formatDuration(3_725), '1h 2m'],
    ['formatDuration', formatDuration(90_000), '25h 0m'],
    ['formatSyncTime', formatSyncTime(null), 'Not yet synced'],
    ['formatSyncTime', formatSyncTime(''), 'Not yet synced'],
    ['formatSyncTime', formatSyncTime('yesterday-ish'), 'Unknown'],
    ['formatShortDate', formatShortDate(null), DASH],
    ['formatShortDate', formatShortDate('not a date'), DASH],
    ['formatClockTime', formatClockTime('not a date'), DASH],
    ['initialsFor', initialsFor('Miss Fortune'), 'MF'],
    ['initialsFor', initialsFor('Ahri'), 'AH'],
    ['initialsFor', initialsFor('  jarvan   iv  the third '), 'JI'],
    ['initialsFor', initialsFor('x'), 'X'],
    ['initialsFor', initialsFor(''), 'QU'],
    ['initialsFor', initialsFor('   '), 'QU'],
    ['initialsFor', initialsFor('émile zola'), 'ÉZ'],
  ])('%s gives %j', (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });

  it('writes a parsable timestamp as a date with the time, and a short date without it', () => {
    const stamp = '2026-03-14T12:05:00Z';
    const synced = formatSyncTime(stamp);
    expect(synced).toMatch(/Mar 1[45], 2026/);
    expect(synced).toMatch(/\d{1,2}:05/);
    expect(formatShortDate(stamp)).toMatch(/^Mar 1[45], 2026$/);
  });
});

describe("the user's locale", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  const useLanguage = (tag: string) => vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag);
  // Intl separates a number from its percent sign or unit with a no-break space in some locales.
  const plain = (text: string) => text.replace(/[\u00a0\u202f]/gu, ' ');
  const stamp = '2026-03-14T12:05:00Z';

  it.each([
    [
      'en-US',
      '9,999',
      '12.3K',
      '12,345.7',
      '4.56',
      '46%',
      /^Mar 1[45], 2026$/,
      /^Mar 1[45], 2026, \d{1,2}:05 [AP]M$/,
      /^\d{2}:05 [AP]M$/,
    ],
    [
      'de-DE',
      '9.999',
      '12.345',
      '12.345,7',
      '4,56',
      '46 %',
      /^1[45]\. März 2026$/,
      /^1[45]\.03\.2026, \d{2}:05$/,
      /^\d{2}:05$/,
    ],
  ])(
    'writes numbers and dates in %s',
    (tag, count, compact, decimal, digits, percent, short, synced, clock) => {
      useLanguage(tag);
      expect(displayLocale()).toBe(tag);
      expect(formatCount(9_999)).toBe(count);
      expect(formatCount(12_345)).toBe(compact);
      expect(formatDecimal(12_345.67)).toBe(decimal);
      expect(formatDecimal(4.56, 2)).toBe(digits);
      expect(plain(formatPercent(0.456))).toBe(percent);
      expect(formatShortDate(stamp)).toMatch(short);
      expect(plain(formatSyncTime(stamp))).toMatch(synced);
      expect(plain(formatClockTime(stamp))).toMatch(clock);
      // The words the views add around the numbers stay the same in every locale.
      expect(formatDuration(3_725)).toBe('1h 2m');
      expect(formatCount(null)).toBe(DASH);
    },
  );

  it('builds one date formatter per locale and kind, however many values it writes', () => {
    // A formatter holds native memory the garbage collector does not count: a view of a hundred
    // rows, rendered again and again, must not build one per value.
    useLanguage('nl-NL');
    const built = vi.spyOn(Intl, 'DateTimeFormat');
    for (let i = 0; i < 100; i += 1) {
      formatClockTime(stamp);
      formatShortDate(stamp);
      formatSyncTime(stamp);
    }
    expect(built).toHaveBeenCalledTimes(3);
    // Another locale gets formatters of its own.
    useLanguage('fr-FR');
    formatClockTime(stamp);
    expect(built).toHaveBeenCalledTimes(4);
  });

  it.each([
    ['c', 'en-US'],
    ['C', 'en-US'],
    ['POSIX', 'en-US'],
    ['C.UTF-8', 'en-US'],
    ['', 'en-US'],
    ['not a tag!', 'en-US'],
    ['de-de', 'de-DE'],
    ['fr-CA', 'fr-CA'],
  ])('reads the web view language %j as %s', (tag, expected) => {
    useLanguage(tag);
    expect(displayLocale()).toBe(expected);
    if (expected === 'en-US') expect(formatCount(9_999)).toBe('9,999');
  });
});
