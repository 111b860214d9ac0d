import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { devService } from '../testing/harness.mjs';

let svc;
before(async () => {
  svc = await devService();
});
after(async () => {
  await svc?.stop();
});

// Two signed-in accounts made through the test API: the host and a player who wants to join.
let host;
let guest;
beforeEach(async () => {
  await svc.api('POST', '/__test/reset');
  host = await account('host@example.test', 'Host_One');
  guest = await account('guest@example.test', 'Guest_Two');
});

async function account(email, handle) {
  const res = await svc.api('POST', '/__test/accounts', {
    body: { email, password: 'correct horse', handle, emailVerified: true, signIn: true },
  });
  assert.equal(res.status, 201, res.text);
  return { token: res.body.sessionToken, profileId: res.body.profile.id, handle };
}

const party = {
  title: 'Duo for gold',
  message: 'Chill games,\nvoice optional',
  platform: 'euw1',
  language: 'English',
  partySize: 2,
  playersNeeded: 1,
  expiresInMinutes: 30,
  voiceChat: true,
};

async function post(who = host, body = party) {
  const res = await svc.api('POST', '/api/lfg/posts', { cookie: who.token, body });
  assert.equal(res.status, 201, res.text);
  return res.body.post;
}

async function board(who, platform = 'euw1') {
  const res = await svc.api('GET', `/api/lfg/posts?platform=${platform}`, { cookie: who?.token });
  assert.equal(res.status, 200, res.text);
  return res.body;
}

async function joinAndAccept(postId) {
  const asked = await svc.api('POST', `/api/lfg/posts/${postId}/request`, { cookie: guest.token, body: {} });
  assert.equal(asked.status, 201, asked.text);
  const accepted = await svc.api('POST', `/api/lfg/requests/${asked.body.request.id}`, {
    cookie: host.token,
    body: { decision: 'ACCEPT' },
  });
  assert.equal(accepted.status, 200, accepted.text);
}

describe('party board', () => {
  test('a posted party is listed per region with the viewer flags, and expires', async () => {
    const created = await post();
    assert.match(created.id, /^[a-z0-9]{20,64}$/);

    const seenByGuest = await board(guest);
    assert.deepEqual(seenByGuest.profile, { id: guest.profileId });
    assert.equal(seenByGuest.posts.length, 1);
    const [listed] = seenByGuest.posts;
    assert.equal(listed.message, party.message, 'the message keeps its line break');
    assert.deepEqual(listed.author, { handle: 'Host_One' });
    assert.equal(listed.authorId, host.profileId);
    assert.equal(listed.viewerIsMember, false);
    assert.equal(listed.request, null);
    assert.deepEqual(listed.members.map((m) => [m.profileId, m.role]), [[host.profileId, 'HOST']]);

    assert.equal((await board(guest, 'na1')).posts.length, 0, 'another region does not list it');
    assert.equal((await board(null)).profile, null, 'a guest is answered as nobody');
    assert.equal((await board(host)).posts[0].viewerIsMember, true);

    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: 31 * 60 } });
    assert.equal((await board(guest)).posts.length, 0);
    const gone = await svc.api('GET', `/api/lfg/posts/${created.id}/messages`, { cookie: host.token });
    assert.equal(gone.status, 404);
    assert.equal(gone.body.error.code, 'POST_NOT_FOUND');
  });

  test('posting is refused signed out and for a duo asking for two players', async () => {
    const signedOut = await svc.api('POST', '/api/lfg/posts', { body: party });
    assert.equal(signedOut.status, 401);
    const duo = await svc.api('POST', '/api/lfg/posts', { cookie: host.token, body: { ...party, playersNeeded: 2 } });
    assert.equal(duo.status, 422);
    assert.equal(duo.body.error.issues[0].field, 'playersNeeded');
    const odd = await svc.api('POST', '/api/lfg/posts', { cookie: host.token, body: { ...party, expiresInMinutes: 45 } });
    assert.equal(odd.status, 422);
  });

  test('a join request is pending for the host, can be cancelled, and accepting makes a member', async () => {
    const created = await post();
    const asked = await svc.api('POST', `/api/lfg/posts/${created.id}/request`, { cookie: guest.token, body: {} });
    assert.equal(asked.status, 201);
    const again = await svc.api('POST', `/api/lfg/posts/${created.id}/request`, { cookie: guest.token, body: {} });
    assert.equal(again.body.error.code, 'REQUEST_PENDING');

    const hostView = await board(host);
    assert.deepEqual(hostView.requests.map((r) => [r.post.id, r.requester.handle]), [[created.id, 'Guest_Two']]);
    assert.deepEqual((await board(guest)).posts[0].request, { id: asked.body.request.id, status: 'PENDING' });
    assert.deepEqual((await board(guest)).requests, [], 'requests list only the viewer\'s own parties');

    // Only the requester may cancel, only the host may decide.
    const wrongCancel = await svc.api('POST', `/api/lfg/requests/${asked.body.request.id}`, { cookie: host.token, body: { decision: 'CANCEL' } });
    assert.equal(wrongCancel.status, 403);
    const wrongAccept = await svc.api('POST', `/api/lfg/requests/${asked.body.request.id}`, { cookie: guest.token, body: { decision: 'ACCEPT' } });
    assert.equal(wrongAccept.status, 403);
    const cancelled = await svc.api('POST', `/api/lfg/requests/${asked.body.request.id}`, { cookie: guest.token, body: { decision: 'CANCEL' } });
    assert.equal(cancelled.body.request.status, 'CANCELLED');
    assert.deepEqual((await board(host)).requests, []);

    await joinAndAccept(created.id);
    const joined = (await board(guest)).posts[0];
    assert.equal(joined.viewerIsMember, true);
    assert.equal(joined.members.length, 2);
    const full = await svc.api('POST', `/api/lfg/posts/${created.id}/request`, {
      cookie: (await account('third@example.test', 'Third_3')).token,
      body: {},
    });
    assert.equal(full.body.error.code, 'PARTY_FULL');
  });
});

describe('party chat', () => {
  test('members exchange messages; outsiders and removed members lose access', async () => {
    const created = await post();
    const outsider = await svc.api('GET', `/api/lfg/posts/${created.id}/messages`, { cookie: guest.token });
    assert.equal(outsider.status, 403);
    assert.equal(outsider.body.error.code, 'NOT_PARTY_MEMBER');

    await joinAndAccept(created.id);
    const sent = await svc.api('POST', `/api/lfg/posts/${created.id}/messages`, { cookie: guest.token, body: { body: '  hi there  ' } });
    assert.equal(sent.status, 201);
    assert.equal(sent.body.message.body, 'hi there');
    assert.equal(sent.body.message.authorId, guest.profileId);
    const empty = await svc.api('POST', `/api/lfg/posts/${created.id}/messages`, { cookie: guest.token, body: { body: '   ' } });
    assert.equal(empty.status, 422);

    const read = await svc.api('GET', `/api/lfg/posts/${created.id}/messages`, { cookie: host.token });
    assert.deepEqual(read.body.messages.map((m) => [m.author.handle, m.body]), [['Guest_Two', 'hi there']]);
    assert.equal(read.body.post.id, created.id);

    const notHost = await svc.api('DELETE', `/api/lfg/posts/${created.id}/members/${host.profileId}`, { cookie: guest.token });
    assert.equal(notHost.body.error.code, 'NOT_PARTY_HOST');
    const removed = await svc.api('DELETE', `/api/lfg/posts/${created.id}/members/${guest.profileId}`, { cookie: host.token });
    assert.equal(removed.status, 200);
    const after = await svc.api('GET', `/api/lfg/posts/${created.id}/messages`, { cookie: guest.token });
    assert.equal(after.body.error.code, 'NOT_PARTY_MEMBER');
  });

  test('the realtime grant is enabled by default and follows the test switch', async () => {
    const created = await post();
    const path = `/api/lfg/posts/${created.id}/realtime-token`;
    const grant = async () => svc.api('POST', path, { cookie: host.token, body: {} });

    const live = (await grant()).body.realtime;
    assert.equal(live.enabled, true);
    assert.equal(live.channel, `private:arena-queue:${created.id}:snapshot`);
    assert.equal(live.event, 'snapshot-invalidated');
    assert.equal(live.tokenRequest.keyName, 'devservice.partychat');
    assert.equal((await svc.api('POST', path, { cookie: guest.token, body: {} })).body.error.code, 'NOT_PARTY_MEMBER');

    await svc.api('POST', '/__test/parties/realtime', { body: { mode: 'disabled' } });
    assert.deepEqual((await grant()).body, { realtime: { enabled: false, retryable: false } });

    await svc.api('POST', '/__test/parties/realtime', { body: { mode: 'retryable' } });
    assert.deepEqual((await grant()).body, { realtime: { enabled: false, retryable: true } });

    await svc.api('POST', '/__test/parties/realtime', { body: { mode: 'access-lost' } });
    const lost = await grant();
    assert.equal(lost.status, 403);
    assert.equal(lost.body.error.code, 'NOT_PARTY_MEMBER');

    await svc.api('POST', '/__test/parties/realtime', { body: { mode: 'enabled' } });
    assert.equal((await grant()).body.realtime.enabled, true);

    const bad = await svc.api('POST', '/__test/parties/realtime', { body: { mode: 'sometimes' } });
    assert.equal(bad.status, 400);
    await svc.api('POST', '/__test/reset');
    assert.equal((await svc.api('GET', '/__test/parties')).body.realtimeMode, 'enabled', 'a reset restores the default');
  });
});
