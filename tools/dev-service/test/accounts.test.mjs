import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { devService, sessionCookieOf } from '../testing/harness.mjs';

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

const kAuth = '/api/desktop/v2/auth';
const alice = { email: 'alice@example.test', password: 'correct horse', handle: 'Alice_1', termsAccepted: true };

async function signUp(account = alice) {
  const res = await svc.api('POST', `${kAuth}/sign-up`, { body: account });
  assert.equal(res.status, 200, res.text);
  const cookie = sessionCookieOf(res);
  assert.ok(cookie?.token, 'sign-up sets the session cookie');
  return cookie.token;
}

describe('session cookie', () => {
  test('sign-up signs in, the probe sees the account, sign-out removes the cookie', async () => {
    const res = await svc.api('POST', `${kAuth}/sign-up`, { body: alice });
    const { token, line } = sessionCookieOf(res);
    assert.match(line, /; Path=\/;/);
    assert.match(line, /; HttpOnly; Secure; SameSite=Lax$/);
    assert.match(token, /^[\x21\x23-\x2B\x2D-\x3A\x3C-\x5B\x5D-\x7E]{1,8192}$/);

    const probe = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.deepEqual(probe.body, {
      signedIn: true,
      profile: { id: res.body.profile.id, handle: 'Alice_1' },
      user: { email: 'alice@example.test', emailVerified: false },
    });
    assert.equal(sessionCookieOf(probe), null, 'a fresh session is not renewed');

    const out = await svc.api('POST', `${kAuth}/sign-out`, { cookie: token, body: {} });
    assert.equal(out.status, 200);
    assert.deepEqual(out.body, { success: true });
    assert.equal(sessionCookieOf(out).removed, true);

    const after = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.deepEqual(after.body, { signedIn: false });
    assert.equal(sessionCookieOf(after).removed, true, 'a dead cookie is removed');
  });

  test('a session due for renewal gets a new token; the old one works briefly, then is removed', async () => {
    const token = await signUp();
    await svc.api('POST', '/__test/sessions/renew', { body: { token } });

    const renewed = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.equal(renewed.body.signedIn, true);
    const fresh = sessionCookieOf(renewed).token;
    assert.ok(fresh && fresh !== token);

    const again = await svc.api('GET', `${kAuth}/session`, { cookie: fresh });
    assert.equal(again.body.signedIn, true);
    assert.equal(sessionCookieOf(again), null, 'the new token is not renewed again at once');

    const inGrace = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.equal(inGrace.body.signedIn, true);
    assert.equal(sessionCookieOf(inGrace), null, 'an in-flight request with the old token gets no second renewal');

    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: 60 } });
    const late = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.equal(late.body.signedIn, false);
    assert.equal(sessionCookieOf(late).removed, true);
  });

  test('sessions expire after their lifetime', async () => {
    const token = await signUp();
    await svc.api('POST', '/__test/settings', { body: { renewAfterSeconds: 999999 } });
    await svc.api('POST', '/__test/clock', { body: { advanceSeconds: 8 * 86400 } });
    const probe = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.deepEqual(probe.body, { signedIn: false });
    assert.equal(sessionCookieOf(probe).removed, true);
  });

  test('accounts and sessions survive a restart; the data file is replaced whole', async () => {
    const token = await signUp();
    await svc.restart();
    const probe = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.equal(probe.body.signedIn, true);
    const fs = await import('node:fs');
    const leftovers = fs.readdirSync(svc.dir).filter((f) => f.endsWith('.tmp'));
    assert.deepEqual(leftovers, []);
  });
});

describe('sign-up and sign-in', () => {
  test('sign-up refuses invalid fields with 422 and issues', async () => {
    const cases = [
      [{ handle: 'ab' }, 'handle'],
      [{ handle: 'has-dash' }, 'handle'],
      [{ email: 'not-an-email' }, 'email'],
      [{ password: 'short' }, 'password'],
      [{ termsAccepted: false }, 'termsAccepted'],
    ];
    for (const [change, field] of cases) {
      const res = await svc.api('POST', `${kAuth}/sign-up`, { body: { ...alice, ...change } });
      assert.equal(res.status, 422, JSON.stringify(change));
      assert.equal(res.body.error.code, 'VALIDATION_FAILED');
      assert.deepEqual(res.body.error.issues.map((i) => i.field), [field]);
      assert.equal(res.body.error.message, res.body.error.issues[0].message);
      assert.equal(sessionCookieOf(res), null);
    }
  });

  test('a taken handle (any case) or e-mail is 409', async () => {
    await signUp();
    const handle = await svc.api('POST', `${kAuth}/sign-up`, { body: { ...alice, email: 'b@example.test', handle: 'alice_1' } });
    assert.equal(handle.status, 409);
    assert.equal(handle.body.error.code, 'HANDLE_TAKEN');
    const email = await svc.api('POST', `${kAuth}/sign-up`, { body: { ...alice, email: ' ALICE@example.test ', handle: 'Other' } });
    assert.equal(email.status, 409);
    assert.equal(email.body.error.code, 'EMAIL_TAKEN');
  });

  test('handle check answers availability and validates the handle', async () => {
    await signUp();
    const cases = [
      ['alice_1', 200, false],
      ['bob_2', 200, true],
      ['admin', 200, false],
      ['x', 422, null],
    ];
    for (const [handle, status, available] of cases) {
      const res = await svc.api('GET', `/api/community/handle?handle=${handle}`);
      assert.equal(res.status, status, handle);
      if (status === 200) assert.equal(res.body.available, available, handle);
    }
  });

  test('sign-in: wrong password is 401, repeated failures are 429 with retryAfterSeconds', async () => {
    await signUp();
    // A dead cookie sent along must not leave a removal beside the new cookie.
    const good = await svc.api('POST', `${kAuth}/sign-in`, {
      cookie: 'dead-session', body: { email: 'Alice@example.test', password: alice.password } });
    assert.equal(good.status, 200);
    assert.equal(good.body.signedIn, true);
    assert.equal(good.setCookies.length, 1);
    assert.ok(sessionCookieOf(good).token);

    for (let i = 0; i < 5; i += 1) {
      const bad = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: 'wrong password' } });
      assert.equal(bad.status, 401);
      assert.equal(bad.body.error.code, 'INVALID_CREDENTIALS');
      assert.equal(sessionCookieOf(bad), null);
    }
    const limited = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: alice.password } });
    assert.equal(limited.status, 429);
    assert.ok(limited.body.error.retryAfterSeconds >= 1);
    assert.equal(limited.headers['retry-after'], String(limited.body.error.retryAfterSeconds));
  });

  test('with verification required, sign-up sets no cookie and sign-in waits for verification', async () => {
    await svc.api('POST', '/__test/settings', { body: { requireVerification: true } });
    const res = await svc.api('POST', `${kAuth}/sign-up`, { body: alice });
    assert.equal(res.status, 200);
    assert.equal(sessionCookieOf(res), null);
    assert.equal(res.body.verificationRequired, true);

    const refused = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: alice.password } });
    assert.equal(refused.status, 403);
    assert.equal(refused.body.error.code, 'EMAIL_NOT_VERIFIED');

    await svc.api('POST', '/__test/accounts/verify', { body: { email: alice.email } });
    const ok = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: alice.password } });
    assert.equal(ok.status, 200);
  });
});

describe('account changes', () => {
  test('account changes without a session are 401 and remove a dead cookie', async () => {
    for (const action of ['change-password', 'update-email', 'send-verification', 'verify-email', 'delete-account']) {
      const res = await svc.api('POST', `${kAuth}/${action}`, { body: {}, cookie: 'no-such-session' });
      assert.equal(res.status, 401, action);
      assert.equal(res.body.error.code, 'UNAUTHENTICATED');
      assert.equal(sessionCookieOf(res).removed, true, action);
    }
    assert.equal((await svc.api('GET', '/api/account/export')).status, 401);
  });

  test('a wrong current password is 422, never 401 or 403, and keeps the session', async () => {
    const token = await signUp();
    const res = await svc.api('POST', `${kAuth}/change-password`, {
      cookie: token, body: { currentPassword: 'not it at all', newPassword: 'another secret' } });
    assert.equal(res.status, 422);
    assert.equal(sessionCookieOf(res), null);
    const del = await svc.api('POST', `${kAuth}/delete-account`, { cookie: token, body: { password: 'not it at all' } });
    assert.equal(del.status, 422);
    assert.equal((await svc.api('GET', `${kAuth}/session`, { cookie: token })).body.signedIn, true);
  });

  test('changing the password hands out a new token and ends the old sessions', async () => {
    const token = await signUp();
    const other = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: alice.password } });
    const res = await svc.api('POST', `${kAuth}/change-password`, {
      cookie: token, body: { currentPassword: alice.password, newPassword: 'another secret' } });
    assert.equal(res.status, 200);
    const fresh = sessionCookieOf(res).token;
    assert.ok(fresh && fresh !== token);
    assert.equal((await svc.api('GET', `${kAuth}/session`, { cookie: fresh })).body.signedIn, true);
    assert.equal((await svc.api('GET', `${kAuth}/session`, { cookie: token })).body.signedIn, false);
    assert.equal((await svc.api('GET', `${kAuth}/session`, { cookie: sessionCookieOf(other).token })).body.signedIn, false);
    const signIn = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: 'another secret' } });
    assert.equal(signIn.status, 200);
  });

  test('e-mail verification with the dev code, rate-limited code requests', async () => {
    const token = await signUp();
    const sent = await svc.api('POST', `${kAuth}/send-verification`, { cookie: token, body: {} });
    assert.equal(sent.status, 200);
    const again = await svc.api('POST', `${kAuth}/send-verification`, { cookie: token, body: {} });
    assert.equal(again.status, 429);
    assert.ok(again.body.error.retryAfterSeconds >= 1);

    const code = await svc.api('GET', '/__test/verification-code?email=alice@example.test');
    assert.equal(code.body.code, '123456');
    assert.match(svc.output, /verification code for alice@example\.test: 123456/);

    const wrong = await svc.api('POST', `${kAuth}/verify-email`, { cookie: token, body: { otp: '000000' } });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.body.error.code, 'INVALID_CODE');
    const malformed = await svc.api('POST', `${kAuth}/verify-email`, { cookie: token, body: { otp: '12345' } });
    assert.equal(malformed.status, 422);
    const right = await svc.api('POST', `${kAuth}/verify-email`, { cookie: token, body: { otp: '123456' } });
    assert.equal(right.status, 200);
    const probe = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.equal(probe.body.user.emailVerified, true);
  });

  test('updating the e-mail makes it unverified; a taken address is 409', async () => {
    const token = await signUp();
    await signUp({ ...alice, email: 'bob@example.test', handle: 'Bob' });
    const taken = await svc.api('POST', `${kAuth}/update-email`, { cookie: token, body: { email: 'bob@example.test' } });
    assert.equal(taken.status, 409);
    const res = await svc.api('POST', `${kAuth}/update-email`, { cookie: token, body: { email: 'new@example.test' } });
    assert.equal(res.status, 200);
    const probe = await svc.api('GET', `${kAuth}/session`, { cookie: token });
    assert.deepEqual(probe.body.user, { email: 'new@example.test', emailVerified: false });
  });

  test('password reset answers the same for known and unknown addresses and records the request', async () => {
    await signUp();
    for (const email of ['alice@example.test', 'nobody@example.test']) {
      const res = await svc.api('POST', `${kAuth}/request-password-reset`, { body: { email } });
      assert.equal(res.status, 200);
      assert.equal(res.body.success, true);
    }
    const log = await svc.api('GET', '/__test/password-resets');
    assert.deepEqual(log.body.requests.map((r) => [r.email, r.accountExists]), [
      ['alice@example.test', true], ['nobody@example.test', false]]);
  });

  test('export answers the signed-in account; deletion removes account and cookie', async () => {
    const token = await signUp();
    const exported = await svc.api('GET', '/api/account/export', { cookie: token });
    assert.equal(exported.status, 200);
    assert.equal(exported.body.profile.handle, 'Alice_1');
    assert.equal(exported.body.account.email, 'alice@example.test');
    assert.ok(!JSON.stringify(exported.body).includes('scrypt'), 'no password hash in the export');

    const res = await svc.api('POST', `${kAuth}/delete-account`, { cookie: token, body: { password: alice.password } });
    assert.equal(res.status, 200);
    assert.equal(sessionCookieOf(res).removed, true);
    assert.equal((await svc.api('GET', '/api/account/export', { cookie: token })).status, 401);
    const signIn = await svc.api('POST', `${kAuth}/sign-in`, { body: { email: alice.email, password: alice.password } });
    assert.equal(signIn.status, 401);
  });
});
