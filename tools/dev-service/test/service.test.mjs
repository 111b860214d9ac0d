import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';
import { after, before, beforeEach, describe, test } from 'node:test';
import { crc32 } from '../lib/png.mjs';
import { devService, request } from '../testing/harness.mjs';

let svc;
before(async () => {
  svc = await devService();
});
after(async () => {
  await svc?.stop();
});
beforeEach(async () => {
  await svc.api('POST', '/__test/reset');
  await svc.api('DELETE', '/__test/force');
});

describe('routing and envelopes', () => {
  test('health answers; unknown routes and wrong methods use the error envelope', async () => {
    const health = await svc.api('GET', '/api/health');
    assert.equal(health.status, 200);
    assert.equal(health.body.status, 'ok');
    const cases = [
      ['GET', '/api/nothing-here', 404, 'NOT_FOUND'],
      ['DELETE', '/api/health', 405, 'METHOD_NOT_ALLOWED'],
    ];
    for (const [method, path, status, code] of cases) {
      const res = await svc.api(method, path);
      assert.equal(res.status, status, path);
      assert.equal(res.body.error.code, code);
      assert.equal(typeof res.body.error.message, 'string');
    }
  });

  test('bodies that are not JSON or too large are refused', async () => {
    const notJson = await svc.api('POST', '/api/player/lookup', { headers: { 'Content-Type': 'application/json' }, body: undefined });
    assert.equal(notJson.status, 422, 'an empty body reads as an empty object');
    const garbage = await rawPost('/api/player/lookup', '{not json');
    assert.equal(garbage.status, 400);
    assert.equal(garbage.body.error.code, 'INVALID_JSON');
    const huge = await rawPost('/api/player/lookup', JSON.stringify({ riotId: 'x'.repeat(70000) }));
    assert.equal(huge.status, 413);
  });
});

function rawPost(path, text) {
  return new Promise((resolve, reject) => {
    import('node:https').then(({ default: https }) => {
      const req = https.request({ host: '127.0.0.1', port: svc.port, method: 'POST', path, ca: svc.ca, agent: false,
        headers: { 'Content-Type': 'application/json' } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString() || 'null') }));
      });
      req.on('error', reject);
      req.end(text);
    });
  });
}

describe('test control', () => {
  test('a forced answer replaces the next answers of a path, then the real one returns', async () => {
    await svc.api('POST', '/__test/force', { body: { path: '/api/health', status: 503,
      body: { error: { code: 'MAINTENANCE', message: 'Back soon.' } }, times: 2 } });
    assert.equal((await svc.api('GET', '/api/health')).status, 503);
    assert.equal((await svc.api('GET', '/api/health')).body.error.message, 'Back soon.');
    assert.equal((await svc.api('GET', '/api/health')).status, 200);
  });

  test('forced answers can be redirects, plain text or empty, and can be method-specific', async () => {
    await svc.api('POST', '/__test/force', { body: { path: '/api/health', status: 302, headers: { Location: 'https://example.test/' } } });
    const redirect = await svc.api('GET', '/api/health');
    assert.equal(redirect.status, 302);
    assert.equal(redirect.headers.location, 'https://example.test/');

    await svc.api('POST', '/__test/force', { body: { path: '/api/health', status: 200, rawBody: 'hello' } });
    const text = await svc.api('GET', '/api/health');
    assert.equal(text.text, 'hello');
    assert.equal(text.body, null);

    await svc.api('POST', '/__test/force', { body: { path: '/api/health', status: 204 } });
    const empty = await svc.api('GET', '/api/health');
    assert.equal(empty.status, 204);
    assert.equal(empty.text, '');

    await svc.api('POST', '/__test/force', { body: { path: '/api/player/lookup', method: 'POST', status: 500 } });
    assert.equal((await svc.api('GET', '/api/player/lookup')).status, 405, 'a GET is not affected');
    assert.equal((await svc.api('POST', '/api/player/lookup', { body: {} })).status, 500);
  });

  test('the request log shows what the client sent, including the session cookie', async () => {
    await svc.api('DELETE', '/__test/requests');
    await svc.api('POST', '/api/desktop/v2/auth/request-password-reset', {
      body: { email: 'a@example.test' }, cookie: 'some-token', headers: { 'User-Agent': 'QuenbrastileDesktop/0.2.0-beta.2' } });
    const { requests } = (await svc.api('GET', '/__test/requests')).body;
    assert.equal(requests.length, 1);
    assert.equal(requests[0].path, '/api/desktop/v2/auth/request-password-reset');
    assert.equal(requests[0].sessionCookie, 'some-token');
    assert.equal(requests[0].userAgent, 'QuenbrastileDesktop/0.2.0-beta.2');
    assert.deepEqual(requests[0].body, { email: 'a@example.test' });
  });

  test('accounts made through the test API come with a usable session', async () => {
    const made = await svc.api('POST', '/__test/accounts', {
      body: { email: 'T@example.test', password: 'password123', handle: 'Tester', emailVerified: true, signIn: true } });
    assert.equal(made.status, 201);
    const probe = await svc.api('GET', '/api/desktop/v2/auth/session', { cookie: made.body.sessionToken });
    assert.deepEqual(probe.body.user, { email: 't@example.test', emailVerified: true });
    const listed = (await svc.api('GET', '/__test/sessions')).body.sessions;
    assert.deepEqual(listed.map((s) => [s.token, s.handle, s.live]), [[made.body.sessionToken, 'Tester', true]]);
    await svc.api('POST', '/__test/sessions/expire', { body: { email: 't@example.test' } });
    assert.equal((await svc.api('GET', '/api/desktop/v2/auth/session', { cookie: made.body.sessionToken })).body.signedIn, false);
  });
});

describe('images', () => {
  test('placeholder pictures are valid PNGs, distinct per name, and unknown kinds are 404', async () => {
    const a = await svc.api('GET', '/img/champion/Ahri.png');
    const b = await svc.api('GET', '/img/champion/Zed.png');
    assert.equal(a.status, 200);
    assert.equal(a.headers['content-type'], 'image/png');
    assert.notDeepEqual(a.raw, b.raw);
    const png = a.raw;
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    // Walk the chunks: each CRC must match, and the pixel data must inflate to the right size.
    let at = 8;
    let width = 0;
    let height = 0;
    const idat = [];
    while (at < png.length) {
      const length = png.readUInt32BE(at);
      const type = png.subarray(at + 4, at + 8).toString('ascii');
      const data = png.subarray(at + 8, at + 8 + length);
      assert.equal(png.readUInt32BE(at + 8 + length), crc32(png.subarray(at + 4, at + 8 + length)), type);
      if (type === 'IHDR') [width, height] = [data.readUInt32BE(0), data.readUInt32BE(4)];
      if (type === 'IDAT') idat.push(data);
      at += 12 + length;
    }
    assert.equal(inflateSync(Buffer.concat(idat)).length, (width * 3 + 1) * height);

    for (const path of ['/img/banner/x.png', '/img/champion/..%2Fsecret.png', '/img/champion/Ahri.jpg']) {
      assert.equal((await svc.api('GET', path)).status, 404, path);
    }
  });
});

test('the listening line names the port and the data file survives garbage only with --reset', async () => {
  assert.match(svc.output, new RegExp(`^dev-service listening on https://127\\.0\\.0\\.1:${svc.port}\\n`));
  const fs = await import('node:fs');
  fs.writeFileSync(svc.dataFile, '{"half": ');
  await assert.rejects(svc.restart(), /not valid JSON/);
  assert.equal(fs.readFileSync(svc.dataFile, 'utf8'), '{"half": ', 'a damaged file is never silently replaced');
  await svc.restart(['--reset']);
  assert.equal((await request(svc.port, svc.ca, 'GET', '/api/health')).status, 200);
});
