// The updater's status record as the About and Update pages read it, and the three sentences both
// pages show when the record cannot be had. Event payloads and command results arrive as whatever
// the shell sent, so they pass through `readStatusRecord` before anything is rendered from them.
import { isRecord } from './isRecord';

// The status could not be read at start (`get_update_status` failed or answered nonsense).
export const READ_FAILED = 'Quenbrastile could not read the current update status.';
// A check the user asked for failed without a sentence of its own.
export const CHECK_FAILED = 'Quenbrastile could not check for updates. Please try again.';
// The page could not subscribe to "update-status", so it would never hear from the updater.
export const CONNECT_FAILED = 'Quenbrastile could not connect to the desktop updater.';

export const STATUSES = [
  'idle',
  'checking',
  'available',
  'upToDate',
  'failed',
  'installing',
] as const;

export type UpdateStatus = (typeof STATUSES)[number];

export interface ReleaseRecord {
  version: string;
  currentVersion: string;
  notes: string | null;
  pubDate: string | null;
  forced: boolean;
  blocked: boolean;
  minimumSupportedVersion: string | null;
  mandatoryAfter: string | null;
  forcedReasons: string[] | null;
}

export interface UpdateStatusRecord {
  status: UpdateStatus;
  update: ReleaseRecord | null;
  error: string | null;
  downloaded: number;
  total: number | null;
  canInstall: boolean;
}

export const IDLE_RECORD: UpdateStatusRecord = {
  status: 'idle',
  update: null,
  error: null,
  downloaded: 0,
  total: null,
  canInstall: false,
};

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function readRelease(value: unknown): ReleaseRecord | null {
  if (!isRecord(value) || typeof value['version'] !== 'string') return null;
  const reasons = value['forcedReasons'];
  return {
    version: value['version'],
    currentVersion: textOrNull(value['currentVersion']) ?? '',
    notes: textOrNull(value['notes']),
    pubDate: textOrNull(value['pubDate']),
    // Only a real true makes an update required; anything else leaves the user a choice.
    forced: value['forced'] === true,
    blocked: value['blocked'] === true,
    minimumSupportedVersion: textOrNull(value['minimumSupportedVersion']),
    mandatoryAfter: textOrNull(value['mandatoryAfter']),
    forcedReasons: Array.isArray(reasons)
      ? reasons.filter((reason): reason is string => typeof reason === 'string')
      : null,
  };
}

// The record, or null when the value is not a status record at all (no object, or a status
// outside the six the updater uses).
export function readStatusRecord(value: unknown): UpdateStatusRecord | null {
  if (!isRecord(value)) return null;
  const status = value['status'];
  if (typeof status !== 'string' || !(STATUSES as readonly string[]).includes(status)) return null;
  const downloaded = value['downloaded'];
  const total = value['total'];
  return {
    status: status as UpdateStatus,
    update: readRelease(value['update']),
    error: textOrNull(value['error']),
    downloaded: typeof downloaded === 'number' ? downloaded : 0,
    total: typeof total === 'number' ? total : null,
    canInstall: value['canInstall'] === true,
  };
}

// The previous record turned into a failure with the page's sentence; the update on offer and
// whether it can be installed carry over, so the "failed" rows offer the right next step.
export function failedRecord(previous: UpdateStatusRecord, error: string): UpdateStatusRecord {
  return { ...previous, status: 'failed', error };
}

// The rejection's own text when it is an Error with something to say, otherwise the page's
// fixed sentence. The shell rejects with plain strings, so in practice the sentence is used.
export function messageOr(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() !== '' ? error.message : fallback;
}
