import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { devService } from '../testing/harness.mjs';
import { acceptKey } from '../lib/websocket.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kDriver = path.resolve(here, '..', 'testing', 'realtime-client.mjs');
const kPageOrigin = 'quenbrastile://localhost';

let svc;
before(async () => {
  svc = await devService();
});
after(async () => {
  await svc?.stop();
});

let host;
let guest;
let party;
beforeEach(async () => {
  await svc.api('POST', '/__test/reset');
  host = await account('host@example.test', 'Host_One');
  guest = await account('guest@example.test', 'Guest_Two');
  const posted = await svc.api('POST', '/api/lfg/posts', {
    cookie: host.token,
    body: { title: 'Live chat', message: 'Realtime please', platform: 'euw1', language: 'English', partySize: 2, playersNeeded: 1, expiresInMinutes: 30 },
  });
  assert.equal(posted.status, 201, posted.text);
  party = posted.body.post;
  const asked = await svc.api('POST', `/api/lfg/posts/${party.id}/request`, { cookie: guest.token, body: {} });
  const accepted = await svc.api('POST', `/api/lfg/requests/${asked.body.request.id}`, { cookie: host.token, body: { decision: 'ACCEPT' } });
  assert.equal(accepted.status, 200, accepted.text);
});

const drivers = [];
afterEach(async () => {
  for (const driver of drivers.splice(0)) driver.stop();
});

async function account(email, handle) {
  const res = await svc.api('POST', '/__test/accounts', { body: { email, password: 'correct horse', handle, emailVerified: true, signIn: true } });
  assert.equal(res.status, 201, res.text);
  return { token: res.body.sessionToken, profileId: res.body.profile.id };
}

async function grant(who = host) {
  const res = await svc.api('POST', `/api/lfg/posts/${party.id}/realtime-token`, { cookie: who.token, body: {} });
  assert.equal(res.status, 200, res.text);
  return res.body.realtime;
}

function exchange(tokenRequest, headers = {}) {
  return svc.api('POST', `/keys/${encodeURIComponent(tokenRequest.keyName)}/requestToken`, {
    body: tokenRequest,
    headers: { 'X-Ably-Version': '6', ...headers },
  });
}

async function realtimeState() {
  return (await svc.api('GET', '/__test/realtime')).body;
}

async function eventually(check, what, timeout = 8000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The pinned realtime client in a child process, with the page's options.
function startClient(grantValue, options = {}) {
  const child = spawn(process.execPath, [kDriver, String(svc.port)], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: path.join(svc.dir, 'certs', 'ca.pem') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const events = [];
  const errors = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  child.stderr.on('data', (chunk) => errors.push(chunk.toString()));
  const send = (command) => child.stdin.write(`${JSON.stringify(command)}\n`);
  send({ cmd: 'connect', grant: grantValue, options });
  const driver = {
    events,
    send,
    stop: () => child.kill(),
    seen: (predicate) => events.some(predicate),
    count: (predicate) => events.filter(predicate).length,
    waitFor: (predicate, what, timeout) =>
      eventually(() => events.find(predicate), `${what}; events: ${JSON.stringify(events)} ${errors.join('')}`, timeout),
  };
  drivers.push(driver);
  return driver;
}

const connected = (e) => e.event === 'connection' && e.current === 'connected' && e.previous !== 'connected';
const updated = (e) => e.event === 'connection' && e.current === 'connected' && e.previous === 'connected';
const attached = (e) => e.event === 'channel' && e.current === 'attached';

// A raw WebSocket client: the opening handshake, then the server's text frames as they come
// (server frames are never masked). Resolves once the handshake is answered.
function rawSocket(query, headers = {}) {
  return new Promise((resolve, reject) => {
    const key = Buffer.from('0123456789abcdef').toString('base64');
    const req = https.request({
      host: '127.0.0.1',
      port: svc.port,
      path: `/${query}`,
      ca: svc.ca,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': key, ...headers },
    });
    req.on('upgrade', (res, socket, head) => {
      assert.equal(res.headers['sec-websocket-accept'], acceptKey(key));
      const texts = [];
      let buffered = head;
      const read = (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        while (buffered.length >= 2) {
          let length = buffered[1] & 0x7f;
          let offset = 2;
          if (length === 126) {
            if (buffered.length < 4) return;
            length = buffered.readUInt16BE(2);
            offset = 4;
          }
          if (buffered.length < offset + length) return;
          if ((buffered[0] & 0x0f) === 0x1) texts.push(JSON.parse(buffered.subarray(offset, offset + length).toString()));
          buffered = buffered.subarray(offset + length);
        }
      };
      socket.on('data', read);
      read(Buffer.alloc(0));
      resolve({ status: res.statusCode, texts, close: () => socket.destroy() });
    });
    req.on('response', (res) => resolve({ status: res.statusCode, texts: [], close: () => {} }));
    req.on('error', reject);
    req.end();
  });
}

async function firstText(query, headers) {
  const ws = await rawSocket(query, headers);
  if (ws.status !== 101) return { status: ws.status, message: null };
  const message = await eventually(() => ws.texts[0], 'a first message');
  ws.close();
  return { status: ws.status, message };
}

describe('realtime grant and token exchange', () => {
  test('a grant carries a signed token request for the party channel that exchanges once for a token', async () => {
    const value = await grant();
    assert.equal(value.enabled, true);
    assert.equal(value.channel, `private:arena-queue:${party.id}:snapshot`);
    assert.equal(value.event, 'snapshot-invalidated');
    assert.deepEqual(JSON.parse(value.tokenRequest.capability), { [value.channel]: ['subscribe'] });

    const first = await exchange(value.tokenRequest, { Origin: kPageOrigin });
    assert.equal(first.status, 200, first.text);
    assert.equal(first.headers['access-control-allow-origin'], kPageOrigin);
    assert.equal(first.body.capability, value.tokenRequest.capability);
    assert.ok(first.body.expires > first.body.issued);

    const again = await exchange(value.tokenRequest);
    assert.equal(again.status, 401);
    assert.equal(again.body.error.code, 40105, 'a nonce is used once');
  });

  for (const [name, change, code] of [
    ['a capability widened to every channel', (r) => ({ ...r, capability: '{"*":["*"]}' }), 40101],
    ['another party named after signing', (r) => ({ ...r, capability: '{"private:arena-queue:other:snapshot":["subscribe"]}' }), 40101],
    ['a longer life', (r) => ({ ...r, ttl: r.ttl * 24 }), 40101],
    ['a client id added', (r) => ({ ...r, clientId: 'someone' }), 40101],
    ['a forged signature', (r) => ({ ...r, mac: Buffer.alloc(32).toString('base64') }), 40101],
    ['a nonce this service never signed', (r) => ({ ...r, nonce: 'f'.repeat(32) }), 40101],
  ]) {
    test(`an exchange refuses ${name}`, async () => {
      const value = await grant();
      const res = await exchange(change(value.tokenRequest));
      assert.equal(res.status, 401, res.text);
      assert.equal(res.body.error.code, code);
      // The untouched request still works: a refusal does not spend the nonce.
      assert.equal((await exchange(value.tokenRequest)).status, 200);
    });
  }

  test('a token request older than ten minutes is refused as not current', async () => {
    const value = await grant();
    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: 11 * 60 } });
    const res = await exchange(value.tokenRequest);
    assert.equal(res.status, 401);
    assert.equal(res.body.error.code, 40104);
  });

  test('another protocol version is refused loudly', async () => {
    const value = await grant();
    const res = await exchange(value.tokenRequest, { 'X-Ably-Version': '7' });
    assert.equal(res.status, 400);
    const said = (pattern) => eventually(() => pattern.test(svc.output), `${pattern} in ${svc.output}`);
    await said(/REALTIME PROTOCOL MISMATCH: a token exchange asked for protocol version 7/);
    for (const [query, line] of [
      ['?v=5&format=json&access_token=x', /REALTIME PROTOCOL MISMATCH: a client connected with protocol version 5/],
      ['?v=6&format=msgpack&access_token=x', /REALTIME PROTOCOL MISMATCH: a client asked for the msgpack format/],
    ]) {
      const { status, message } = await firstText(query);
      assert.equal(status, 101);
      assert.equal(message.action, 9, 'a fatal ERROR on the connection');
      assert.equal(message.error.code, 40000);
      await said(line);
    }
    assert.equal((await realtimeState()).counts.refusals, 3);
  });

  test('a quiet connection that asked for protocol heartbeats gets them, and answers its own', async () => {
    await svc.api('POST', '/__test/realtime', { body: { maxIdleIntervalMs: 700 } });
    const token = (await exchange((await grant()).tokenRequest)).body.token;
    const ws = await rawSocket(`?access_token=${encodeURIComponent(token)}&format=json&heartbeats=true&v=6`);
    const connectedMessage = await eventually(() => ws.texts[0], 'CONNECTED');
    assert.equal(connectedMessage.action, 4);
    assert.equal(connectedMessage.connectionDetails.maxIdleInterval, 700);
    // Two heartbeats within a little more than two idle intervals, and nothing else.
    await eventually(() => ws.texts.filter((m) => m.action === 0).length >= 2, 'two heartbeats', 2500);
    assert.deepEqual(new Set(ws.texts.slice(1).map((m) => m.action)), new Set([0]));
    ws.close();
  });

  test('answers the preflight of the page origin only', async () => {
    const preflight = (origin) =>
      svc.api('OPTIONS', '/keys/devservice.partychat/requestToken', {
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-ably-version,ably-agent' },
      });
    const ours = await preflight(kPageOrigin);
    assert.equal(ours.status, 204);
    assert.equal(ours.headers['access-control-allow-origin'], kPageOrigin);
    assert.equal(ours.headers['access-control-allow-headers'], 'content-type,x-ably-version,ably-agent');
    assert.match(ours.headers['access-control-allow-methods'], /POST/);
    const theirs = await preflight('https://elsewhere.test');
    assert.equal(theirs.status, 403);
    assert.equal(theirs.headers['access-control-allow-origin'], undefined);
    assert.equal((await firstText('?v=6', { Origin: 'https://elsewhere.test' })).status, 403);
  });
});

describe('the pinned realtime client against the stand-in', () => {
  test('connects, attaches the party channel and hears every chat and membership change', async () => {
    const client = startClient(await grant(host));
    await client.waitFor(connected, 'connected');
    await client.waitFor(attached, 'attached');

    await svc.api('POST', `/api/lfg/posts/${party.id}/messages`, { cookie: guest.token, body: { body: 'hello' } });
    const message = await client.waitFor((e) => e.event === 'message', 'a signal');
    assert.deepEqual(message, { event: 'message', name: 'snapshot-invalidated', data: { v: 1 } });

    // The removal of the guest is a change of membership.
    await svc.api('DELETE', `/api/lfg/posts/${party.id}/members/${guest.profileId}`, { cookie: host.token });
    await client.waitFor(() => client.count((m) => m.event === 'message') === 2, 'a second signal');

    const state = await realtimeState();
    assert.equal(state.connections.length, 1);
    assert.deepEqual(state.connections[0].channels, [`private:arena-queue:${party.id}:snapshot`]);
    assert.ok(state.log.every((e) => e.host === undefined || e.host === `127.0.0.1:${svc.port}`), 'only this origin is asked');
  });

  test('a renewal asked for by the service keeps the same connection and reports an update', async () => {
    const client = startClient(await grant(host));
    await client.waitFor(attached, 'attached');
    const firstId = client.events.find(connected).id;
    for (let round = 1; round <= 2; round += 1) {
      await svc.api('POST', '/__test/realtime/renew', { body: { postId: party.id } });
      await client.waitFor((e) => e.event === 'auth-request' && client.count((a) => a.event === 'auth-request') === round, 'an auth request');
      client.send({ cmd: 'token', tokenRequest: (await grant(host)).tokenRequest });
      await client.waitFor(() => client.count(updated) === round, `update ${round}`);
    }
    assert.equal(client.count(connected), 1, 'no new connection');
    assert.equal(client.count(attached), 1, 'no new attach');
    assert.ok(client.events.filter(updated).every((e) => e.id === firstId));
    assert.equal((await realtimeState()).counts.renewals, 2);
  });

  test('renews on its own before the token expires, and drops a connection whose token expired', async () => {
    await svc.api('POST', '/__test/realtime', { body: { tokenTtlSeconds: 1.5, renewBeforeSeconds: 1 } });
    const renewing = startClient(await grant(host));
    // This one never answers: at expiry the service drops it with the expiry error.
    const lapsing = startClient(await grant(guest));
    await svc.api('POST', '/__test/realtime', { body: { tokenTtlSeconds: 60 } });
    await renewing.waitFor((e) => e.event === 'auth-request', 'an auth request before expiry');
    renewing.send({ cmd: 'token', tokenRequest: (await grant(host)).tokenRequest });
    await renewing.waitFor(updated, 'the renewal');
    await lapsing.waitFor((e) => e.event === 'auth-request', 'an auth request');
    const dropped = await lapsing.waitFor((e) => e.event === 'connection' && e.code === 40142, 'the expiry');
    assert.notEqual(dropped.current, 'connected');
    assert.equal(renewing.seen((e) => e.code === 40142), false);
  });

  test('a removed member and a closed party are disconnected with the revocation error', async () => {
    const guestClient = startClient(await grant(guest));
    const hostClient = startClient(await grant(host));
    await guestClient.waitFor(attached, 'guest attached');
    await hostClient.waitFor(attached, 'host attached');

    await svc.api('DELETE', `/api/lfg/posts/${party.id}/members/${guest.profileId}`, { cookie: host.token });
    await guestClient.waitFor((e) => e.event === 'connection' && e.code === 40141, 'the revocation', 2000);
    assert.equal(guestClient.seen((e) => e.event === 'message'), false, 'the removed member hears nothing more');
    await hostClient.waitFor((e) => e.event === 'message', 'the host hears the change');

    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: 31 * 60 } });
    await hostClient.waitFor((e) => e.event === 'connection' && e.code === 40141, 'the closed party', 2000);
    assert.equal((await realtimeState()).counts.revocations, 2);
  });

  test('a denied channel fails while the connection stays up', async () => {
    await svc.api('POST', '/__test/realtime', { body: { denyChannel: true } });
    const client = startClient(await grant(host));
    const failed = await client.waitFor((e) => e.event === 'channel' && e.current === 'failed', 'the channel to fail');
    assert.equal(failed.code, 40160);
    assert.equal(client.seen(attached), false);
    assert.equal(client.events.filter((e) => e.event === 'connection').at(-1).current, 'connected');
  });

  test('a stalled handshake and a silenced connection end in a disconnection the client retries', async () => {
    await svc.api('POST', '/__test/realtime', { body: { stallHandshake: true, maxIdleIntervalMs: 300 } });
    const options = { realtimeRequestTimeout: 800, disconnectedRetryTimeout: 300 };
    const client = startClient(await grant(host), options);
    await client.waitFor((e) => e.event === 'connection' && e.current === 'disconnected', 'the stalled attempt to give up');
    assert.ok((await realtimeState()).counts.stalledHandshakes >= 1);
    client.send({ cmd: 'token', tokenRequest: (await grant(host)).tokenRequest });
    await svc.api('POST', '/__test/realtime', { body: { stallHandshake: false } });
    await client.waitFor(connected, 'a connection once the handshake goes through');
    await client.waitFor(attached, 'attached');

    await svc.api('POST', '/__test/realtime/silence', { body: {} });
    // Nothing arrives for the idle interval and the client's own margin: it gives up and returns.
    await client.waitFor((e) => e.event === 'connection' && e.current === 'disconnected' && e.code === 80003, 'the idle timeout');
    await client.waitFor(() => client.count(connected) === 2, 'a second connection');
  });
});
