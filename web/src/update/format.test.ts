import { downloadProgress, formatBytes, formatDate } from './format';
import { describe, expect, it } from 'vitest';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [1, '1 B'],
    [512.4, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [1024 ** 2, '1.0 MB'],
    [1_572_864, '1.5 MB'],
    [5_242_880, '5.0 MB'],
    [10_485_760, '10 MB'],
    [1024 ** 3, '1.0 GB'],
    [512 * 1024 ** 3, '512 GB'],
    // Gigabytes are the largest unit.
    [3 * 1024 ** 4, '3072 GB'],
  ])('%s bytes reads %s', (amount, text) => {
    expect(formatBytes(amount)).toBe(text);
  });
});

describe('formatDate', () => {
  it('shows a timestamp as the locale medium date and unreadable text unchanged', () => {
    const expected = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' }).format(
      new Date(Date.UTC(2025, 0, 31, 12)),
    );
    expect(formatDate('2025-01-31T12:00:00Z')).toBe(expected);
    expect(formatDate('sometime soon')).toBe('sometime soon');
  });
});

describe('downloadProgress', () => {
  it.each([
    [
      'half of a known size',
      5_242_880,
      10_485_760,
      {
        kind: 'determinate',
        shown: 5_242_880,
        total: 10_485_760,
        percent: 50,
        message: 'Downloading 5.0 MB of 10 MB (50%)',
      },
    ],
    [
      'more than the size is capped at 100 %',
      2048,
      1024,
      {
        kind: 'determinate',
        shown: 1024,
        total: 1024,
        percent: 100,
        message: 'Downloading 1.0 KB of 1.0 KB (100%)',
      },
    ],
    [
      'a percentage is rounded to the nearest whole number',
      2,
      3,
      {
        kind: 'determinate',
        shown: 2,
        total: 3,
        percent: 67,
        message: 'Downloading 2 B of 3 B (67%)',
      },
    ],
    [
      'an unknown size before any byte',
      0,
      null,
      { kind: 'indeterminate', message: 'Downloading update…' },
    ],
    [
      'an unknown size after some bytes',
      1_572_864,
      null,
      { kind: 'indeterminate', message: 'Downloading 1.5 MB…' },
    ],
    [
      'a size of zero counts as unknown',
      100,
      0,
      { kind: 'indeterminate', message: 'Downloading 100 B…' },
    ],
    [
      'a negative amount counts as nothing',
      -10,
      -1,
      { kind: 'indeterminate', message: 'Downloading update…' },
    ],
  ] as const)('%s', (_name, downloaded, total, expected) => {
    expect(downloadProgress(downloaded, total)).toEqual(expected);
  });
});
