// Checks the page build output: the native side embeds exactly sixteen assets with fixed name
// forms, and the pages must not contain inline scripts, which their content policies forbid.
// Runs at the end of `npm run build`; exits non-zero and lists every problem when one is found.
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const HASH = '[A-Za-z0-9_-]+';

/** @type {ReadonlyArray<readonly [string, RegExp]>} */
export const EXPECTED_ASSETS = [
  ['startup page', /^index\.html$/],
  ['workspace page', /^client\.html$/],
  ['About page', /^about\.html$/],
  ['Update page', /^update\.html$/],
  ['product mark', /^quenbrastile-mark\.png$/],
  ...['startup', 'client', 'about', 'update'].flatMap(
    (page) =>
      /** @type {const} */ ([
        [`${page} script`, new RegExp(`^assets/${page}-${HASH}\\.js$`)],
        [`${page} stylesheet`, new RegExp(`^assets/${page}-${HASH}\\.css$`)],
      ]),
  ),
  ['bridge module', new RegExp(`^assets/core-${HASH}\\.js$`)],
  ['event module', new RegExp(`^assets/event-${HASH}\\.js$`)],
  ['realtime client module', new RegExp(`^assets/realtime-${HASH}\\.js$`)],
];

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/** @param {string} dir @returns {string[]} paths relative to dir, with forward slashes */
function listFiles(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dir, join(entry.parentPath, entry.name)).split(sep).join('/'))
    .sort();
}

/**
 * Problems of one HTML page: inline script bodies, scripts without a source, the content policy
 * meta element, and script or stylesheet references that are not absolute paths to files of the
 * output.
 * @param {string} name @param {string} html @param {ReadonlySet<string>} files
 * @returns {string[]}
 */
export function checkPage(name, html, files) {
  const problems = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const attributes = match[1] ?? '';
    if ((match[2] ?? '').trim() !== '') {
      problems.push(`${name} contains an inline script.`);
    } else if (!/\bsrc\s*=/i.test(attributes)) {
      problems.push(`${name} contains a script element without a source.`);
    }
  }
  const policies = html.match(/<meta\b[^>]*http-equiv\s*=\s*["']?Content-Security-Policy/gi) ?? [];
  if (policies.length !== 1) {
    problems.push(`${name} must declare exactly one content policy (found ${policies.length}).`);
  }
  for (const tag of html.matchAll(/<(?:script|link)\b[^>]*>/gi)) {
    const reference = /\b(?:src|href)\s*=\s*"([^"]*)"/i.exec(tag[0])?.[1];
    if (reference === undefined) continue;
    if (!reference.startsWith('/')) {
      problems.push(`${name} refers to "${reference}", which is not an absolute path.`);
    } else if (!files.has(reference.slice(1))) {
      problems.push(`${name} refers to "${reference}", which is not in the output.`);
    }
  }
  return problems;
}

/** @param {string} dir @returns {string[]} every problem found, empty when the output is sound */
export function checkAssets(dir) {
  const files = listFiles(dir);
  const problems = [];
  if (files.length !== EXPECTED_ASSETS.length) {
    problems.push(`Expected ${EXPECTED_ASSETS.length} files, found ${files.length}.`);
  }
  for (const [label, pattern] of EXPECTED_ASSETS) {
    const matches = files.filter((file) => pattern.test(file));
    if (matches.length !== 1) {
      problems.push(`Expected one ${label} (${pattern}), found ${matches.length}.`);
    }
  }
  for (const file of files) {
    if (!EXPECTED_ASSETS.some(([, pattern]) => pattern.test(file))) {
      problems.push(`Unexpected file ${file}.`);
    }
  }
  const fileSet = new Set(files);
  for (const file of files.filter((name) => name.endsWith('.html'))) {
    problems.push(...checkPage(file, readFileSync(join(dir, file), 'utf8'), fileSet));
  }
  if (fileSet.has('quenbrastile-mark.png')) {
    const head = readFileSync(join(dir, 'quenbrastile-mark.png')).subarray(0, 8);
    if (!head.equals(PNG_SIGNATURE)) problems.push('quenbrastile-mark.png is not a PNG image.');
  }
  return problems;
}

if (process.argv[1] !== undefined && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const webRoot = fileURLToPath(new URL('..', import.meta.url));
  const dir = resolve(webRoot, process.env['QUENBRASTILE_WEB_OUT'] || 'dist');
  const problems = checkAssets(dir);
  if (problems.length > 0) {
    console.error(`The page build in ${dir} is not as the desktop shell expects:`);
    for (const problem of problems) console.error(`  ${problem}`);
    process.exit(1);
  }
}
