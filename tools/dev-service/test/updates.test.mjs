import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, describe, test } from 'node:test';
import { devService } from '../testing/harness.mjs';
import { kPublicKeyFile } from '../modules/updates.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..', '..');
// The release tool of the dev build checks answers with the client's own verifier; the tests
// that need it are skipped when it has not been built.
const kReleaseTool = process.env.QB_RELEASE_TOOL ?? path.join(repoRoot, 'build', 'dev', 'tools', 'release', 'qb-release');
const haveReleaseTool = fs.existsSync(kReleaseTool);
const kCheckPath = '/api/desktop/update/linux/x86_64/0.2.0-beta.2';
const kWindowsCheckPath = '/api/desktop/update/windows/x86_64/0.2.0-beta.2';
const kUpdates = { Host: 'updates.quenbrastile.test' };
const kDownloads = { Host: 'downloads.quenbrastile.test' };

let svc;
before(async () => {
  svc = await devService();
});
after(async () => {
  await svc?.stop();
});
beforeEach(async () => {
  await svc.api('POST', '/__test/reset');
});

function publish(body = {}) {
  return svc.api('POST', '/__test/updates/release', { body });
}

function check(checkPath = kCheckPath) {
  return svc.api('GET', checkPath, { headers: kUpdates });
}

function download(url) {
  return svc.api('GET', new URL(url).pathname, { headers: { ...kDownloads, Accept: 'application/octet-stream' } });
}

// A minisign signature file checked the way the client checks it, against the test public key.
function verifyMinisign(signatureFile, data) {
  const [, line, trusted, global] = signatureFile.split('\n');
  const raw = Buffer.from(line, 'base64');
  const pub = Buffer.from(fs.readFileSync(kPublicKeyFile, 'utf8').split('\n')[1], 'base64');
  assert.equal(raw.toString('latin1', 0, 2), 'ED', 'the prehashed algorithm');
  assert.deepEqual(raw.subarray(2, 10), pub.subarray(2, 10), 'the key id of the test key');
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: pub.subarray(10).toString('base64url') }, format: 'jwk' });
  const digest = crypto.createHash('blake2b512').update(data).digest();
  assert.ok(crypto.verify(null, digest, key, raw.subarray(10)), 'the signature over the data');
  const comment = trusted.slice('trusted comment: '.length);
  assert.ok(crypto.verify(null, Buffer.concat([raw.subarray(10), Buffer.from(comment)]), key, Buffer.from(global, 'base64')));
}

function releaseRecordFromTool(response, now) {
  const file = path.join(svc.dir, 'response.json');
  fs.writeFileSync(file, JSON.stringify(response));
  const key = fs.readFileSync(kPublicKeyFile).toString('base64');
  const out = execFileSync(kReleaseTool, ['verify', '--response', file, '--public-key', key, '--running-version', '0.2.0-beta.2', '--now', now]);
  return JSON.parse(out.toString());
}

describe('update endpoint', () => {
  test('answers 204 until a release is published, and only on the update host', async () => {
    assert.equal((await check()).status, 204);
    assert.equal((await svc.api('GET', kCheckPath)).status, 404, 'the data service has no such route');
    await svc.api('POST', '/__test/updates/endpoint', { body: { endpoint: 'error' } });
    assert.equal((await check()).status, 503);
    const state = (await svc.api('GET', '/__test/updates')).body;
    assert.deepEqual(state.checks.map((c) => [c.target, c.arch, c.currentVersion]), [
      ['linux', 'x86_64', '0.2.0-beta.2'],
      ['linux', 'x86_64', '0.2.0-beta.2'],
    ]);
  });

  test('a published release is a signed answer whose manifest describes the served installer', async () => {
    const published = await publish({ version: '1.4.0', notes: 'Faster history import.', pubDate: '2025-01-31T12:00:00Z' });
    assert.equal(published.status, 201);
    const res = await check();
    assert.equal(res.status, 200);
    const answer = res.body;
    assert.deepEqual(Object.keys(answer), ['version', 'notes', 'pub_date', 'url', 'signature', 'signedManifest', 'manifestSignature']);
    assert.equal(answer.url, 'https://downloads.quenbrastile.test/1.4.0/quenbrastile_1.4.0_x86_64-setup.run');

    const payload = Buffer.from(answer.signedManifest, 'base64');
    assert.equal(payload.toString('base64'), answer.signedManifest, 'canonical base64');
    assert.equal(payload.toString('latin1', 0, 33), 'quenbrastile-desktop-manifest-v1\n');
    const json = payload.toString('utf8', 33);
    const manifest = JSON.parse(json);
    assert.equal(JSON.stringify(manifest), json, 'compact JSON');
    assert.deepEqual(Object.keys(manifest), [
      'schemaVersion', 'channel', 'version', 'minimumSupportedVersion', 'blockedVersions', 'mandatoryAfter', 'notes', 'pubDate', 'platforms',
    ]);
    verifyMinisign(Buffer.from(answer.manifestSignature, 'base64').toString(), payload);

    assert.deepEqual(Object.keys(manifest.platforms), ['linux-x86_64']);
    const artifact = manifest.platforms['linux-x86_64'];
    assert.equal(artifact.url, answer.url);
    assert.equal(artifact.signature, answer.signature);
    const installer = await download(answer.url);
    assert.equal(installer.status, 200);
    assert.equal(Number(installer.headers['content-length']), artifact.size);
    assert.equal(crypto.createHash('sha256').update(installer.raw).digest('hex'), artifact.sha256);
    verifyMinisign(Buffer.from(artifact.signature, 'base64').toString(), installer.raw);
  });

  const kinds = [
    ['optional', {}, { forced: false, forcedReasons: [], blocked: false, minimumSupportedVersion: '0.0.0', mandatoryAfter: null }],
    ['forced', {}, { forced: true, forcedReasons: ['below-minimum-version'], blocked: false, minimumSupportedVersion: '1.0.0', mandatoryAfter: null }],
    ['blocked', {}, { forced: true, forcedReasons: ['blocked-version'], blocked: true, minimumSupportedVersion: '0.0.0', mandatoryAfter: null }],
    ['deadline', { pubDate: '2025-01-31T12:00:00Z' }, { forced: true, forcedReasons: ['mandatory-deadline'], blocked: false, minimumSupportedVersion: '0.0.0', mandatoryAfter: '2025-01-31T12:00:00Z' }],
  ];
  for (const [kind, extra, expected] of kinds) {
    test(`a ${kind} release is accepted by the client's verifier as ${kind}`, { skip: !haveReleaseTool && `${kReleaseTool} is not built` }, async () => {
      await publish({ kind, ...extra });
      const record = releaseRecordFromTool((await check()).body, '2026-01-01T00:00:00Z');
      assert.deepEqual(record, { version: '1.0.0', currentVersion: '0.2.0-beta.2', notes: 'Quenbrastile 1.0.0.', pubDate: record.pubDate, ...expected });
    });
  }

  test('a release is served to its own platform only; other platforms have no update, unknown ones no route', async () => {
    await publish({ version: '1.4.0' });
    assert.equal((await check()).status, 200);
    assert.equal((await check(kWindowsCheckPath)).status, 204);
    for (const other of ['/api/desktop/update/darwin/x86_64/0.2.0-beta.2', '/api/desktop/update/linux/aarch64/0.2.0-beta.2']) {
      assert.equal((await check(other)).status, 404, other);
    }

    await publish({ version: '1.5.0', platform: 'windows-x86_64' });
    assert.equal((await check()).status, 204);
    const answer = (await check(kWindowsCheckPath)).body;
    assert.equal(answer.url, 'https://downloads.quenbrastile.test/1.5.0/quenbrastile_1.5.0_x64-setup.exe');
    const manifest = JSON.parse(Buffer.from(answer.signedManifest, 'base64').toString('utf8', 33));
    assert.deepEqual(Object.keys(manifest.platforms), ['windows-x86_64']);
    assert.equal((await download(answer.url)).status, 200);
  });

  test('refuses release descriptions it cannot publish', async () => {
    const missing = path.join(svc.dir, 'no-such-installer.run');
    const folder = svc.dir;
    for (const body of [
      { kind: 'urgent' }, { version: 7 }, { blockedVersions: 'all' }, { installerPadding: -1 }, { platform: 'linux-arm64' },
      { installerFile: 'relative/setup.run' }, { installerFile: missing }, { installerFile: folder },
      { installerFile: kPublicKeyFile, markerFile: path.join(svc.dir, 'marker') },
    ]) {
      assert.equal((await publish(body)).status, 400, JSON.stringify(body));
    }
    assert.equal((await svc.api('POST', '/__test/updates/endpoint', { body: { endpoint: 'release' } })).status, 400);
  });
});

describe('installer host', () => {
  test('the served installer runs and writes its marker, from a baked path or the environment', async () => {
    const baked = path.join(svc.dir, 'baked-marker');
    await publish({ version: '1.2.0', markerFile: baked });
    const first = await download((await check()).body.url);
    const script = path.join(svc.dir, 'installer-baked.sh');
    fs.writeFileSync(script, first.raw, { mode: 0o755 });
    execFileSync(script, ['/P', '/UPDATE']);
    assert.equal(fs.readFileSync(baked, 'utf8'), 'installed 1.2.0\n/P\n/UPDATE\n');

    const fromEnv = path.join(svc.dir, "marker with 'quotes'");
    await publish({ version: '1.3.0', installerPadding: 4096 });
    const second = await download((await check()).body.url);
    assert.ok(second.raw.length > 4096);
    const other = path.join(svc.dir, 'installer-env.sh');
    fs.writeFileSync(other, second.raw, { mode: 0o755 });
    execFileSync(other, [], { env: { ...process.env, QB_TEST_INSTALLER_MARKER: fromEnv } });
    assert.equal(fs.readFileSync(fromEnv, 'utf8'), 'installed 1.3.0\n');
  });

  test('a tampered installer keeps its signed size and loses its digest', async () => {
    await publish();
    const { url } = (await check()).body;
    const state = (await svc.api('POST', '/__test/updates/installer', { body: { tampered: true } })).body;
    const res = await download(url);
    assert.equal(res.status, 200);
    assert.equal(Number(res.headers['content-length']), state.installer.size);
    assert.equal(res.raw.length, state.installer.size);
    assert.notEqual(crypto.createHash('sha256').update(res.raw).digest('hex'), state.installer.sha256);
    await svc.api('POST', '/__test/updates/installer', { body: { tampered: false } });
    assert.equal(crypto.createHash('sha256').update((await download(url)).raw).digest('hex'), state.installer.sha256);
  });

  test('a local installer file is signed and served as it is, and can be served tampered', async () => {
    const file = path.join(svc.dir, 'quenbrastile_2.0.0_x86_64-setup.run');
    const bytes = Buffer.concat([Buffer.from('#!/bin/sh\nexit 0\n'), crypto.randomBytes(300_000)]);
    fs.writeFileSync(file, bytes);
    const published = await publish({ version: '2.0.0', kind: 'forced', installerFile: file });
    assert.equal(published.status, 201);
    assert.equal(published.body.release.installerFile, file);
    // What was published stays what is served, whatever happens to the file afterwards.
    fs.writeFileSync(file, 'changed');

    const answer = (await check()).body;
    assert.equal(answer.url, 'https://downloads.quenbrastile.test/2.0.0/quenbrastile_2.0.0_x86_64-setup.run');
    const manifest = JSON.parse(Buffer.from(answer.signedManifest, 'base64').toString('utf8', 33));
    assert.equal(manifest.minimumSupportedVersion, '2.0.0');
    const artifact = manifest.platforms['linux-x86_64'];
    assert.equal(artifact.size, bytes.length);
    assert.equal(artifact.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
    const res = await download(answer.url);
    assert.equal(Number(res.headers['content-length']), bytes.length);
    assert.ok(res.raw.equals(bytes));
    verifyMinisign(Buffer.from(artifact.signature, 'base64').toString(), res.raw);

    await svc.api('POST', '/__test/updates/installer', { body: { tampered: true } });
    const tampered = await download(answer.url);
    assert.equal(tampered.raw.length, bytes.length);
    assert.ok(!tampered.raw.equals(bytes));
  });

  test('a slow installer arrives whole; other paths and hosts have nothing', async () => {
    await publish({ installerPadding: 20_000, chunkBytes: 4096, chunkDelayMs: 5 });
    const state = (await svc.api('GET', '/__test/updates')).body;
    const res = await download(state.installer.url);
    assert.equal(crypto.createHash('sha256').update(res.raw).digest('hex'), state.installer.sha256);
    assert.equal((await svc.api('GET', '/1.0.0/other.run', { headers: kDownloads })).status, 404);
    assert.equal((await svc.api('GET', '/1.0.0/quenbrastile_1.0.0_x64-setup.exe', { headers: kDownloads })).status, 404, 'not the Windows name');
    assert.equal((await svc.api('GET', new URL(state.installer.url).pathname)).status, 404);
    assert.equal((await svc.api('GET', '/__test/updates')).body.downloads.length, 1);
  });

  test('a reset withdraws the release', async () => {
    await publish();
    const { url } = (await check()).body;
    await svc.api('POST', '/__test/reset');
    assert.equal((await check()).status, 204);
    assert.equal((await download(url)).status, 404);
  });
});
