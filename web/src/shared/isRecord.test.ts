import { describe, expect, it } from 'vitest';
import { isRecord } from './isRecord';

describe('isRecord', () => {
  it.each([
    ['an empty object', {}, true],
    ['an object with members', { status: 'idle' }, true],
    ['null', null, false],
    ['an array', ['status'], false],
    ['a string', 'status', false],
    ['a number', 1, false],
    ['undefined', undefined, false],
  ])('%s → %s', (_name, value, expected) => {
    expect(isRecord(value)).toBe(expected);
  });
});
