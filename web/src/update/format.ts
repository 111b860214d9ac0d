// Display forms of the amounts and dates the Update page shows. Pure functions, so the page
// script and its tests share exactly one wording of each.

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

// Bytes in binary units: whole bytes below 1,024, then one decimal below ten units and none
// above ("1.5 MB", "10 MB"). Gigabytes are the largest unit; a negative, infinite or missing
// amount counts as nothing.
export function formatBytes(amount: number): string {
  const bytes = Number.isFinite(amount) && amount > 0 ? amount : 0;
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  // Counted by comparison rather than through a logarithm, whose rounding can put an exact
  // power of 1,024 one unit too low.
  let unit = 0;
  while (unit < UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit += 1;
  const value = bytes / 1024 ** unit;
  return `${value >= 10 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`;
}

// A timestamp as the locale's medium date; text that is not a date is shown as it came.
export function formatDate(text: string): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' }).format(new Date(time));
}

export type Progress =
  | { kind: 'determinate'; shown: number; total: number; percent: number; message: string }
  | { kind: 'indeterminate'; message: string };

export const INDETERMINATE_VALUE_TEXT = 'Downloading update. Progress amount is not available.';

// The download progress of an "installing" record. A known total above zero gives a bar whose
// value never passes the total; otherwise only the amount received so far can be told.
export function downloadProgress(downloaded: number, total: number | null): Progress {
  const received = Number.isFinite(downloaded) && downloaded > 0 ? downloaded : 0;
  const size = total === null ? null : Number.isFinite(total) && total > 0 ? total : 0;
  if (size !== null && size > 0) {
    const shown = Math.min(received, size);
    const percent = Math.round((shown / size) * 100);
    return {
      kind: 'determinate',
      shown,
      total: size,
      percent,
      message: `Downloading ${formatBytes(shown)} of ${formatBytes(size)} (${percent}%)`,
    };
  }
  return {
    kind: 'indeterminate',
    message: received > 0 ? `Downloading ${formatBytes(received)}…` : 'Downloading update…',
  };
}
