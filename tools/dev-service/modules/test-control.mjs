// The test-control API under /__test/: lets tests reset the data, make accounts directly,
// read verification codes, force answers, inspect sessions and requests, and move the clock.
// It answers only to loopback clients; README.md lists every route.
import { ApiError, errorBody, isLoopback, kSessionCookie } from '../lib/http.mjs';
import { bytes, json } from '../lib/router.mjs';
import { createSession, createUser, findUserByEmail } from './accounts.mjs';
import { kDemoProfiles, puuidFor } from '../data/demo.mjs';

const kRequestLogSize = 200;
const kSettingRules = {
  requireVerification: (v) => typeof v === 'boolean',
  renewAfterSeconds: (v) => Number.isInteger(v) && v >= 0,
  sessionMaxAgeSeconds: (v) => Number.isInteger(v) && v >= 1,
  syncStartsPerWindow: (v) => Number.isInteger(v) && v >= 1,
  syncWindowSeconds: (v) => Number.isInteger(v) && v >= 1,
};

function bad(message) {
  return new ApiError(400, 'BAD_TEST_REQUEST', message);
}

function guardLoopback(request) {
  if (request.path.startsWith('/__test/') && !isLoopback(request.remoteAddress)) {
    return json(404, errorBody('NOT_FOUND', 'That Quenbrastile API route does not exist.'));
  }
  return null;
}

async function logRequest(request) {
  if (!request.path.startsWith('/api/')) return null;
  const { memory } = request.service;
  const entry = {
    at: new Date(request.service.now()).toISOString(),
    method: request.method,
    path: request.path + request.rawQuery,
    sessionCookie: request.cookies.get(kSessionCookie) ?? null,
    userAgent: request.headers['user-agent'] ?? null,
    origin: request.headers.origin ?? null,
    accept: request.headers.accept ?? null,
    contentType: request.headers['content-type'] ?? null,
    body: null,
  };
  if (request.method === 'POST') {
    try {
      entry.body = await request.body();
    } catch {
      entry.body = '<unreadable>';
    }
  }
  memory.requests.push(entry);
  if (memory.requests.length > kRequestLogSize) memory.requests.shift();
  return null;
}

// A forced answer replaces the next answer(s) of one path, before sessions or handlers run.
function applyForced(request) {
  if (request.path.startsWith('/__test/')) return null;
  const { memory } = request.service;
  const index = memory.forced.findIndex((f) => f.path === request.path && (!f.method || f.method === request.method));
  if (index < 0) return null;
  const forced = memory.forced[index];
  if (forced.times > 0) {
    forced.times -= 1;
    if (forced.times === 0) memory.forced.splice(index, 1);
  }
  if (forced.rawBody !== undefined) {
    return bytes(forced.status, Buffer.from(forced.rawBody, 'utf8'), forced.contentType ?? 'text/plain', forced.headers);
  }
  return json(forced.status, forced.body ?? undefined, forced.headers);
}

async function reset(request) {
  const { service } = request;
  const body = await request.body();
  if (body.anchor !== undefined && Number.isNaN(Date.parse(body.anchor))) throw bad('anchor must be a date.');
  service.resetAll(body.anchor);
  return json(200, { ok: true, anchor: new Date(service.store.data.anchorMs).toISOString() });
}

async function makeAccount(request) {
  const { service } = request;
  const body = await request.body();
  for (const key of ['email', 'password', 'handle']) if (typeof body[key] !== 'string' || !body[key]) throw bad(`${key} is required.`);
  if (findUserByEmail(service.store.data, body.email.trim().toLowerCase())) throw bad('That email already has an account.');
  const user = await createUser(service, { ...body, emailVerified: body.emailVerified === true });
  const sessionToken = body.signIn === true ? createSession(service, user.id) : null;
  service.store.save();
  return json(201, {
    user: { id: user.id, email: user.email, emailVerified: user.emailVerified },
    profile: { id: user.profileId, handle: user.handle },
    sessionToken,
    cookie: sessionToken ? `${kSessionCookie}=${sessionToken}` : null,
  });
}

async function verifyAccount(request) {
  const { service } = request;
  const body = await request.body();
  const user = findUserByEmail(service.store.data, String(body.email ?? '').trim().toLowerCase());
  if (!user) throw bad('No account has that email.');
  user.emailVerified = true;
  service.store.save();
  return json(200, { ok: true });
}

function lastCode(request) {
  const email = request.query.get('email')?.trim().toLowerCase();
  const codes = request.service.store.data.verificationCodes.filter((c) => !email || c.email === email);
  const code = codes.at(-1);
  if (!code) return json(404, errorBody('NOT_FOUND', 'No verification code was sent.'));
  return json(200, { email: code.email, code: code.code, sentAt: code.sentAt, used: code.used });
}

async function force(request) {
  const body = await request.body();
  if (typeof body.path !== 'string' || !body.path.startsWith('/')) throw bad('path must start with "/".');
  if (!Number.isInteger(body.status) || body.status < 100 || body.status > 599) throw bad('status must be 100 to 599.');
  if (body.method !== undefined && !['GET', 'POST', 'DELETE'].includes(body.method)) throw bad('method must be GET, POST or DELETE.');
  const times = body.times ?? 1;
  if (!Number.isInteger(times) || times < 0) throw bad('times must be 0 (until cleared) or more.');
  const entry = {
    path: body.path.split('?')[0],
    method: body.method ?? null,
    status: body.status,
    body: body.body,
    rawBody: typeof body.rawBody === 'string' ? body.rawBody : undefined,
    contentType: body.contentType,
    headers: body.headers ?? {},
    times,
  };
  request.service.memory.forced.push(entry);
  return json(201, { forced: request.service.memory.forced });
}

function sessions(request) {
  const { data } = request.service.store;
  const now = request.service.now();
  return json(200, {
    sessions: Object.entries(data.sessions).map(([token, s]) => {
      const user = data.users[s.userId];
      return {
        token,
        userId: s.userId,
        email: user?.email ?? null,
        handle: user?.handle ?? null,
        createdAt: s.createdAt,
        expiresAt: new Date(s.expiresAt).toISOString(),
        renewAt: new Date(s.renewAt).toISOString(),
        replacedBy: s.replacedBy,
        live: Boolean(user) && s.expiresAt > now && (s.replacedBy === null || s.graceUntil > now),
      };
    }),
  });
}

function pickSessions(data, body) {
  if (typeof body.token === 'string') return data.sessions[body.token] ? [body.token] : [];
  if (typeof body.email === 'string') {
    const user = findUserByEmail(data, body.email.trim().toLowerCase());
    return Object.keys(data.sessions).filter((t) => user && data.sessions[t].userId === user.id);
  }
  throw bad('token or email is required.');
}

async function expireSessions(request) {
  const { store } = request.service;
  const tokens = pickSessions(store.data, await request.body());
  for (const token of tokens) delete store.data.sessions[token];
  store.save();
  return json(200, { expired: tokens.length });
}

async function renewSessions(request) {
  const { service } = request;
  const tokens = pickSessions(service.store.data, await request.body());
  for (const token of tokens) service.store.data.sessions[token].renewAt = service.now();
  service.store.save();
  return json(200, { due: tokens.length });
}

async function settings(request) {
  const { store } = request.service;
  if (request.method === 'POST') {
    const body = await request.body();
    for (const [key, value] of Object.entries(body)) {
      if (!kSettingRules[key]?.(value)) throw bad(`${key} is not a setting or has a wrong value.`);
    }
    Object.assign(store.data.settings, body);
    store.save();
  }
  return json(200, { settings: store.data.settings });
}

async function clock(request) {
  const { service } = request;
  const body = await request.body();
  if (!Number.isFinite(body.advanceSeconds)) throw bad('advanceSeconds must be a number.');
  service.memory.clockOffsetMs += body.advanceSeconds * 1000;
  return json(200, { now: new Date(service.now()).toISOString() });
}

async function syncOutcome(request) {
  const { store } = request.service;
  const body = await request.body();
  const state = store.data.profiles[body.puuid];
  if (!state) throw bad('puuid names no demo profile.');
  if (!['SUCCEEDED', 'PARTIAL', 'FAILED'].includes(body.status)) throw bad('status must be SUCCEEDED, PARTIAL or FAILED.');
  state.nextOutcome = {
    status: body.status,
    error: typeof body.error === 'string' ? body.error : undefined,
    matchesRemaining: Number.isInteger(body.matchesRemaining) ? body.matchesRemaining : 0,
  };
  store.save();
  return json(200, { ok: true });
}

function profiles(request) {
  const { data } = request.service.store;
  return json(200, {
    profiles: kDemoProfiles.map((p) => {
      const puuid = puuidFor(data.seed, p.key);
      return { riotId: `${p.gameName}#${p.tagLine}`, platform: p.platform, puuid, storedMatches: data.profiles[puuid].stored.length };
    }),
  });
}

export function register(router) {
  router.before(guardLoopback);
  router.before(logRequest);
  router.before(applyForced);
  router.post('/__test/reset', reset);
  router.post('/__test/accounts', makeAccount);
  router.post('/__test/accounts/verify', verifyAccount);
  router.get('/__test/verification-code', lastCode);
  router.get('/__test/password-resets', (r) => json(200, { requests: r.service.store.data.passwordResets }));
  router.post('/__test/force', force);
  router.get('/__test/force', (r) => json(200, { forced: r.service.memory.forced }));
  router.delete('/__test/force', (r) => { r.service.memory.forced.length = 0; return json(200, { forced: [] }); });
  router.get('/__test/sessions', sessions);
  router.post('/__test/sessions/expire', expireSessions);
  router.post('/__test/sessions/renew', renewSessions);
  router.get('/__test/settings', settings);
  router.post('/__test/settings', settings);
  router.post('/__test/clock', clock);
  router.post('/__test/sync-outcome', syncOutcome);
  router.get('/__test/profiles', profiles);
  router.get('/__test/requests', (r) => json(200, { requests: r.service.memory.requests }));
  router.delete('/__test/requests', (r) => { r.service.memory.requests.length = 0; return json(200, { requests: [] }); });
}
