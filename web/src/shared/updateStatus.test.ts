import { describe, expect, it } from 'vitest';
import { IDLE_RECORD, failedRecord, messageOr, readStatusRecord } from './updateStatus';
import type { UpdateStatusRecord } from './updateStatus';

const RELEASE = {
  version: '1.4.0',
  currentVersion: '1.3.0',
  notes: 'Faster history import.',
  pubDate: '2025-01-31T12:00:00Z',
  forced: true,
  blocked: false,
  minimumSupportedVersion: '1.0.0',
  mandatoryAfter: null,
  forcedReasons: ['belowMinimum'],
};

describe('readStatusRecord', () => {
  it('reads a full record as sent', () => {
    const sent = {
      status: 'installing',
      update: RELEASE,
      error: null,
      downloaded: 512,
      total: 1024,
      canInstall: true,
    };
    expect(readStatusRecord(sent)).toEqual(sent);
  });

  // Values that are no status record at all: the page keeps what it shows and says so.
  it.each([
    ['null', null],
    ['an array', [{ status: 'idle' }]],
    ['a string', 'idle'],
    ['no status', { update: null }],
    ['an unknown status', { status: 'downloading' }],
    ['a status of the wrong type', { status: 1 }],
  ])('refuses %s', (_name, value) => {
    expect(readStatusRecord(value)).toBeNull();
  });

  // Members of the wrong type fall back to the safe reading, never to a truthy guess.
  it.each<[string, Record<string, unknown>, Partial<UpdateStatusRecord>]>([
    ['an empty record', {}, {}],
    ['a non-numeric progress', { downloaded: '5', total: '9' }, { downloaded: 0, total: null }],
    ['a non-string error', { error: { text: 'x' } }, { error: null }],
    ['a truthy but not true canInstall', { canInstall: 'yes' }, { canInstall: false }],
    ['an update without a version', { update: { forced: true } }, { update: null }],
    ['an update that is an array', { update: [RELEASE] }, { update: null }],
  ])('reads %s with defaults', (_name, members, expected) => {
    expect(readStatusRecord({ status: 'idle', ...members })).toEqual({
      ...IDLE_RECORD,
      ...expected,
    });
  });

  it('reads a release leniently but never makes it required by accident', () => {
    const record = readStatusRecord({
      status: 'available',
      update: { version: '2.0.0', forced: 'true', blocked: 1, forcedReasons: ['a', 3, null] },
    });
    expect(record?.update).toEqual({
      version: '2.0.0',
      currentVersion: '',
      notes: null,
      pubDate: null,
      forced: false,
      blocked: false,
      minimumSupportedVersion: null,
      mandatoryAfter: null,
      forcedReasons: ['a'],
    });
  });
});

describe('failedRecord and messageOr', () => {
  it('keeps the update on offer and whether it can be installed', () => {
    const previous = {
      ...IDLE_RECORD,
      status: 'available' as const,
      update: RELEASE,
      canInstall: true,
    };
    expect(failedRecord(previous, 'Nope.')).toEqual({
      ...previous,
      status: 'failed',
      error: 'Nope.',
    });
  });

  it.each([
    ['an Error with a message', new Error('The service said no.'), 'The service said no.'],
    ['an Error with a blank message', new Error('  '), 'Fallback.'],
    ['a plain string', 'internal reason', 'Fallback.'],
    ['nothing', undefined, 'Fallback.'],
  ])('uses the sentence of %s', (_name, error, expected) => {
    expect(messageOr(error, 'Fallback.')).toBe(expected);
  });
});
