// The update endpoint and the installer download host. The dev build sends its update check to
// https://updates.quenbrastile.test/... and downloads installers from
// https://downloads.quenbrastile.test/...; curl's connect-to setting (QB_CONNECT_TO) brings both
// to this server, so requests are told apart by their Host header.
//
// Nothing is published until a test asks for it through /__test/updates/...: the endpoint then
// answers a SignedUpdateResponse signed here with the development key (the same minisign "ED"
// format that tools/release writes), and the download host serves a small shell script as the
// installer. The script writes a marker file, so a test can see that the app started it. A test
// that needs a real installer (the per-user .run of a build) names a local file instead, and
// that file's bytes are signed and served.
//
// Releases are published for one platform at a time: Linux ("linux-x86_64", asked for as
// target "linux", arch "x86_64") unless the test names Windows. A check for the other known
// platform gets 204, the answer a release server gives when it has nothing newer for that
// platform; a target or arch no release is ever made for gets 404, as an unknown route does.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ApiError, errorBody } from '../lib/http.mjs';
import { bytes, json } from '../lib/router.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..', '..');

export const kUpdatesHost = 'updates.quenbrastile.test';
export const kDownloadsHost = 'downloads.quenbrastile.test';
export const kRunningVersion = '0.2.0-beta.2';
export const kSecretKeyFile = path.join(here, '..', 'keys', 'test-signing.key');
export const kPublicKeyFile = path.join(here, '..', 'keys', 'test-signing.pub');
// The environment variable the served installer reads when no marker path was baked into it.
export const kMarkerVariable = 'QB_TEST_INSTALLER_MARKER';

const kUpdatePath = /^\/api\/desktop\/update\/([^/]+)\/([^/]+)\/([^/]+)$/;
const kKinds = ['optional', 'forced', 'blocked', 'deadline'];
const kMaxPadding = 64 * 1024 * 1024;
// The largest local installer file a test may publish; the whole file is held in memory.
const kMaxInstallerFile = 512 * 1024 * 1024;

// The platforms a release can be made for: the manifest member, the endpoint's target and
// arch, and the name of the installer file in the download URL.
export const kPlatforms = {
  'linux-x86_64': { target: 'linux', arch: 'x86_64', fileName: (v) => `quenbrastile_${v}_x86_64-setup.run` },
  'windows-x86_64': { target: 'windows', arch: 'x86_64', fileName: (v) => `quenbrastile_${v}_x64-setup.exe` },
};
export const kDefaultPlatform = 'linux-x86_64';

// The signed domain line is a build setting shared by the signer and the client; the dev build
// takes the production value, so it is read from the same file CMake reads.
function domainLine() {
  const defaults = JSON.parse(fs.readFileSync(path.join(repoRoot, 'config', 'defaults.json'), 'utf8'));
  return `${defaults.QB_MANIFEST_DOMAIN_LINE}\n`;
}

// An unencrypted minisign secret key file ("minisign -G -W"): the second line decodes to
// 158 bytes with the key id at 54 and the Ed25519 seed and public key at 62.
export function readSecretKey(text) {
  const line = text.split('\n')[1]?.trim() ?? '';
  const raw = Buffer.from(line, 'base64');
  if (raw.length !== 158 || raw.toString('latin1', 0, 2) !== 'Ed' || raw[2] !== 0 || raw[3] !== 0) {
    throw new Error('the test signing key is not an unencrypted minisign Ed25519 key');
  }
  const keyId = raw.subarray(54, 62);
  const seed = raw.subarray(62, 94);
  const publicKey = raw.subarray(94, 126);
  const privateKey = crypto.createPrivateKey({
    key: { kty: 'OKP', crv: 'Ed25519', d: seed.toString('base64url'), x: publicKey.toString('base64url') },
    format: 'jwk',
  });
  return { keyId, privateKey };
}

// A minisign signature file over data: the prehashed algorithm (Ed25519 over BLAKE2b-512),
// and the global signature over the signature and the trusted comment.
export function minisignSign(key, data, trustedComment, untrustedComment = 'signature from the Quenbrastile dev-service') {
  const digest = crypto.createHash('blake2b512').update(data).digest();
  const signature = crypto.sign(null, digest, key.privateKey);
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trustedComment, 'utf8')]), key.privateKey);
  const line = Buffer.concat([Buffer.from('ED', 'latin1'), key.keyId, signature]).toString('base64');
  return `untrusted comment: ${untrustedComment}\n${line}\ntrusted comment: ${trustedComment}\n${global.toString('base64')}\n`;
}

function shellQuote(text) {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// The installer: a shell script that records that it ran (its version and arguments) in the
// marker file and exits. Padding after the exit line makes a larger download when a test
// wants to watch the progress; the shell never reads it.
export function installerScript({ version, markerFile, padding = 0 }) {
  const marker = markerFile ? shellQuote(markerFile) : `"\${${kMarkerVariable}:-}"`;
  const script = [
    '#!/bin/sh',
    `# Quenbrastile ${version} test installer, served by the dev-service.`,
    `marker=${marker}`,
    'if [ -n "$marker" ]; then',
    `  { printf 'installed %s\\n' ${shellQuote(version)}; for arg in "$@"; do printf '%s\\n' "$arg"; done; } > "$marker.tmp"`,
    '  mv "$marker.tmp" "$marker"',
    'fi',
    'exit 0',
    '',
  ].join('\n');
  return Buffer.concat([Buffer.from(script, 'utf8'), Buffer.alloc(padding, 0x23)]);
}

function utcNowText(nowMs) {
  return new Date(nowMs).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export function installerUrl(version, platform = kDefaultPlatform) {
  return `https://${kDownloadsHost}/${version}/${kPlatforms[platform].fileName(version)}`;
}

// A signed endpoint answer for one release, with the manifest members in the signer's order.
export function signRelease(key, release, installer, { domain = domainLine(), nowSeconds } = {}) {
  const timestamp = `timestamp:${nowSeconds ?? Math.floor(Date.now() / 1000)}`;
  const platform = release.platform ?? kDefaultPlatform;
  const url = installerUrl(release.version, platform);
  const installerSignature = Buffer.from(
    minisignSign(key, installer, `${timestamp}\tfile:${kPlatforms[platform].fileName(release.version)}\thashed`),
    'utf8',
  ).toString('base64');
  const manifest = {
    schemaVersion: 1,
    channel: 'public-beta',
    version: release.version,
    minimumSupportedVersion: release.minimumSupportedVersion,
    blockedVersions: release.blockedVersions,
    mandatoryAfter: release.mandatoryAfter,
    notes: release.notes,
    pubDate: release.pubDate,
    platforms: {
      [platform]: {
        url,
        signature: installerSignature,
        size: installer.length,
        sha256: crypto.createHash('sha256').update(installer).digest('hex'),
      },
    },
  };
  const payload = Buffer.from(domain + JSON.stringify(manifest), 'utf8');
  return {
    version: release.version,
    notes: release.notes,
    pub_date: release.pubDate,
    url,
    signature: installerSignature,
    signedManifest: payload.toString('base64'),
    manifestSignature: Buffer.from(minisignSign(key, payload, `${timestamp}\tfile:manifest\thashed`), 'utf8').toString('base64'),
  };
}

function bad(message) {
  return new ApiError(400, 'BAD_TEST_REQUEST', message);
}

function optionalText(body, name) {
  const value = body[name];
  if (value !== undefined && value !== null && typeof value !== 'string') throw bad(`${name} must be text.`);
  return value ?? undefined;
}

// The release a /__test/updates/release body describes. A kind fills in what makes a release
// of that kind; explicit members win over it.
export function describeRelease(body, nowMs) {
  const kind = body.kind ?? 'optional';
  if (!kKinds.includes(kind)) throw bad(`kind must be one of ${kKinds.join(', ')}.`);
  const version = optionalText(body, 'version') ?? '1.0.0';
  const pubDate = optionalText(body, 'pubDate') ?? utcNowText(nowMs);
  const byKind = {
    optional: {},
    // The running version is below the release's minimum.
    forced: { minimumSupportedVersion: version },
    // The running version is on the release's block list.
    blocked: { blockedVersions: [kRunningVersion] },
    // The deadline is the publication time, which has passed by the time anyone checks.
    deadline: { mandatoryAfter: pubDate },
  }[kind];
  const blocked = body.blockedVersions ?? byKind.blockedVersions ?? [];
  if (!Array.isArray(blocked) || !blocked.every((v) => typeof v === 'string')) throw bad('blockedVersions must be a list of texts.');
  const mandatoryAfter = body.mandatoryAfter === undefined ? (byKind.mandatoryAfter ?? null) : body.mandatoryAfter;
  if (mandatoryAfter !== null && typeof mandatoryAfter !== 'string') throw bad('mandatoryAfter must be text or null.');
  const padding = body.installerPadding ?? 0;
  if (!Number.isInteger(padding) || padding < 0 || padding > kMaxPadding) throw bad(`installerPadding must be 0 to ${kMaxPadding}.`);
  const chunk = body.chunkBytes ?? 0;
  const delay = body.chunkDelayMs ?? 0;
  if (!Number.isInteger(chunk) || chunk < 0 || !Number.isInteger(delay) || delay < 0 || delay > 10_000) {
    throw bad('chunkBytes and chunkDelayMs must be whole numbers (delay at most 10000).');
  }
  const platform = body.platform ?? kDefaultPlatform;
  if (!Object.hasOwn(kPlatforms, platform)) throw bad(`platform must be one of ${Object.keys(kPlatforms).join(', ')}.`);
  const installerFile = optionalText(body, 'installerFile');
  if (installerFile !== undefined) {
    if (!path.isAbsolute(installerFile)) throw bad('installerFile must be an absolute path.');
    if (body.markerFile !== undefined || body.installerPadding !== undefined) {
      throw bad('installerFile serves that file as it is; markerFile and installerPadding apply to the test script only.');
    }
  }
  return {
    kind,
    platform,
    installerFile,
    version,
    notes: optionalText(body, 'notes') ?? `Quenbrastile ${version}.`,
    pubDate,
    minimumSupportedVersion: optionalText(body, 'minimumSupportedVersion') ?? byKind.minimumSupportedVersion ?? '0.0.0',
    blockedVersions: blocked,
    mandatoryAfter,
    markerFile: optionalText(body, 'markerFile'),
    padding,
    chunkBytes: chunk,
    chunkDelayMs: delay,
  };
}

function freshState() {
  return { endpoint: 'none', release: null, response: null, installer: null, tampered: false, checks: [], downloads: [] };
}

// The area's state lives in the service's memory, so /__test/reset clears it with the rest.
function stateOf(service) {
  service.memory.updates ??= freshState();
  return service.memory.updates;
}

function hostOf(request) {
  return String(request.headers.host ?? '').toLowerCase().replace(/:\d+$/, '');
}

function logEntry(request) {
  return {
    at: new Date(request.service.now()).toISOString(),
    method: request.method,
    path: request.path + request.rawQuery,
    userAgent: request.headers['user-agent'] ?? null,
    accept: request.headers.accept ?? null,
  };
}

function notFound() {
  return json(404, errorBody('NOT_FOUND', 'That Quenbrastile API route does not exist.'));
}

function answerCheck(request, state) {
  const match = kUpdatePath.exec(request.path);
  if (!match || request.method !== 'GET') return notFound();
  const [, target, arch] = match;
  state.checks.push({ ...logEntry(request), target, arch, currentVersion: decodeURIComponent(match[3]) });
  const asked = Object.keys(kPlatforms).find((p) => kPlatforms[p].target === target && kPlatforms[p].arch === arch);
  if (!asked) return json(404, errorBody('UNKNOWN_TARGET', 'No releases are made for that target and architecture.'));
  if (state.endpoint === 'release' && asked !== state.release.platform) return json(204, undefined);
  if (state.endpoint === 'release') return json(200, state.response);
  if (state.endpoint === 'error') return json(503, errorBody('UPDATES_UNAVAILABLE', 'The update service is unavailable.'));
  // Nothing published: the answer a release server gives when it has no update.
  return json(204, undefined);
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Sends the installer in chunks with pauses between them, so the app's progress can be seen.
async function streamSlowly(res, buffer, chunkBytes, chunkDelayMs) {
  res.statusCode = 200;
  res.setHeader('Content-Type', 'application/octet-stream');
  res.setHeader('Content-Length', buffer.length);
  for (let offset = 0; offset < buffer.length && !res.destroyed; offset += chunkBytes) {
    res.write(buffer.subarray(offset, offset + chunkBytes));
    if (offset + chunkBytes < buffer.length) await delay(chunkDelayMs);
  }
  res.end();
  // The router writes nothing more once the headers are out.
  return bytes(200, Buffer.alloc(0), 'application/octet-stream');
}

async function answerDownload(request, state) {
  const { release } = state;
  if (request.method !== 'GET' || !release || request.path !== new URL(installerUrl(release.version, release.platform)).pathname) {
    return notFound();
  }
  state.downloads.push(logEntry(request));
  let served = state.installer;
  if (state.tampered) {
    // Same length, one byte changed: the size checks pass and the digest check must catch it.
    served = Buffer.from(served);
    served[Math.floor(served.length / 2)] ^= 0x01;
  }
  if (release.chunkBytes > 0) return streamSlowly(request.res, served, release.chunkBytes, release.chunkDelayMs);
  return bytes(200, served, 'application/octet-stream');
}

async function routeByHost(request) {
  const host = hostOf(request);
  if (host !== kUpdatesHost && host !== kDownloadsHost) return null;
  const state = stateOf(request.service);
  return host === kUpdatesHost ? answerCheck(request, state) : answerDownload(request, state);
}

let signingKey = null;
function key() {
  signingKey ??= readSecretKey(fs.readFileSync(kSecretKeyFile, 'utf8'));
  return signingKey;
}

// A local installer file named by the test, read whole when the release is published, so later
// changes to the file do not change what the signed manifest describes.
function readInstallerFile(file) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (err) {
    throw bad(`installerFile cannot be read: ${err.code ?? err.message}.`);
  }
  if (!stat.isFile()) throw bad('installerFile must name a regular file.');
  if (stat.size === 0 || stat.size > kMaxInstallerFile) throw bad(`installerFile must hold 1 to ${kMaxInstallerFile} bytes.`);
  try {
    return fs.readFileSync(file);
  } catch (err) {
    throw bad(`installerFile cannot be read: ${err.code ?? err.message}.`);
  }
}

async function publish(request) {
  const { service } = request;
  const release = describeRelease(await request.body(), service.now());
  const installer = release.installerFile
    ? readInstallerFile(release.installerFile)
    : installerScript({ version: release.version, markerFile: release.markerFile, padding: release.padding });
  let response;
  try {
    response = signRelease(key(), release, installer, { nowSeconds: Math.floor(service.now() / 1000) });
  } catch (err) {
    throw bad(`the release could not be signed: ${err.message}`);
  }
  const state = stateOf(service);
  Object.assign(state, { endpoint: 'release', release, response, installer, tampered: false });
  return json(201, summary(state));
}

function summary(state) {
  return {
    endpoint: state.endpoint,
    release: state.release && {
      kind: state.release.kind,
      platform: state.release.platform,
      version: state.release.version,
      installerFile: state.release.installerFile ?? null,
      minimumSupportedVersion: state.release.minimumSupportedVersion,
      blockedVersions: state.release.blockedVersions,
      mandatoryAfter: state.release.mandatoryAfter,
      markerFile: state.release.markerFile ?? null,
    },
    response: state.response,
    installer: state.installer && {
      url: installerUrl(state.release.version, state.release.platform),
      size: state.installer.length,
      sha256: crypto.createHash('sha256').update(state.installer).digest('hex'),
      tampered: state.tampered,
    },
    checks: state.checks,
    downloads: state.downloads,
  };
}

async function setEndpoint(request) {
  const body = await request.body();
  const state = stateOf(request.service);
  if (!['none', 'release', 'error'].includes(body.endpoint)) throw bad('endpoint must be none, release or error.');
  if (body.endpoint === 'release' && !state.response) throw bad('no release has been published.');
  state.endpoint = body.endpoint;
  return json(200, summary(state));
}

async function setInstaller(request) {
  const body = await request.body();
  if (typeof body.tampered !== 'boolean') throw bad('tampered must be true or false.');
  const state = stateOf(request.service);
  state.tampered = body.tampered;
  return json(200, summary(state));
}

export function register(router) {
  router.before(routeByHost);
  router.get('/__test/updates', (r) => json(200, summary(stateOf(r.service))));
  router.post('/__test/updates/release', publish);
  router.post('/__test/updates/endpoint', setEndpoint);
  router.post('/__test/updates/installer', setInstaller);
  router.delete('/__test/updates', (r) => {
    r.service.memory.updates = freshState();
    return json(200, summary(stateOf(r.service)));
  });
}
