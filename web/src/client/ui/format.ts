// Display functions every view shares. "—" stands for a value that is missing or unusable.
export const DASH = '—';

const PRODUCT_NAME = 'Quenbrastile';

function usable(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

const FALLBACK_LOCALE = 'en-US';

// The locale numbers and dates are written in. The desktop shell hands the user's locale to the
// web view as its preferred language; a tag the engine cannot use, or the C and POSIX locales
// should one arrive unconverted, fall back to American English rather than to a bare format
// without thousands separators.
export function displayLocale(): string {
  const tag = typeof navigator === 'undefined' ? '' : navigator.language;
  if (!tag || /^(c|posix)([._@-]|$)/iu.test(tag)) return FALLBACK_LOCALE;
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? FALLBACK_LOCALE;
  } catch {
    return FALLBACK_LOCALE;
  }
}

// Formatters are built once per locale and set of options: views format hundreds of cells per
// render, and the chat writes the time of each of its hundred messages at every update. Each
// formatter holds a native formatter of the engine's locale library that the script's garbage
// collector does not count, so building one per value let the web process grow by about half a
// megabyte per chat message until a collection came. The keys come from the options written in
// this file and the user's locale, so the maps stay small.
const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function cachedFormat<F>(cache: Map<string, F>, options: object, make: (locale: string) => F): F {
  const locale = displayLocale();
  const key = `${locale} ${JSON.stringify(options)}`;
  let format = cache.get(key);
  if (format === undefined) {
    format = make(locale);
    cache.set(key, format);
  }
  return format;
}

function numberFormat(options: Intl.NumberFormatOptions): Intl.NumberFormat {
  return cachedFormat(numberFormats, options, (locale) => new Intl.NumberFormat(locale, options));
}

function dateFormat(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return cachedFormat(dateFormats, options, (locale) => new Intl.DateTimeFormat(locale, options));
}

export function formatCount(value: number | null | undefined): string {
  if (!usable(value)) return DASH;
  return numberFormat({
    maximumFractionDigits: 1,
    notation: Math.abs(value) >= 10_000 ? 'compact' : 'standard',
  }).format(value);
}

export function formatDecimal(value: number | null | undefined, digits = 1): string {
  if (!usable(value)) return DASH;
  return numberFormat({ maximumFractionDigits: digits }).format(value);
}

export function formatPercent(ratio: number | null | undefined): string {
  if (!usable(ratio)) return DASH;
  return numberFormat({ style: 'percent', maximumFractionDigits: 0 }).format(ratio);
}

export function formatDuration(seconds: number | null | undefined): string {
  if (!usable(seconds) || seconds < 0) return DASH;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

function parseTime(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatSyncTime(text: string | null | undefined): string {
  if (text === null || text === undefined || text === '') return 'Not yet synced';
  const date = parseTime(text);
  if (date === null) return 'Unknown';
  return dateFormat({ dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

export function formatShortDate(text: string | null | undefined): string {
  if (text === null || text === undefined || text === '') return DASH;
  const date = parseTime(text);
  if (date === null) return DASH;
  return dateFormat({ month: 'short', day: 'numeric', year: 'numeric' }).format(date);
}

// The hour and minute of a time, "—" when it cannot be read.
export function formatClockTime(text: string): string {
  const date = parseTime(text);
  if (date === null) return DASH;
  return dateFormat({ hour: '2-digit', minute: '2-digit' }).format(date);
}

export function initialsFor(label: string): string {
  const trimmed = label.trim();
  const words = trimmed.split(/\s+/u);
  const initials =
    words.length >= 2
      ? words
          .slice(0, 2)
          .map((word) => Array.from(word)[0] ?? '')
          .join('')
      : Array.from(trimmed).slice(0, 2).join('');
  const upper = initials.toUpperCase();
  return upper === '' ? initialsFor(PRODUCT_NAME) : upper;
}
