// Community accounts: the session cookie with renewal and removal, the nine account
// endpoints, the session probe, the handle check and the account export.
import { randomBytes, scrypt as scryptCallback, timingSafeEqual } from 'node:crypto';
import { promisify } from 'node:util';
import {
  ApiError,
  setSessionCookieHeader,
  kSessionCookie,
  rateLimited,
  sessionCookie,
  sessionCookieRemoval,
  validationError,
} from '../lib/http.mjs';
import { json } from '../lib/router.mjs';

const scrypt = promisify(scryptCallback);

// A rotated token stays valid this long, so requests that were already in flight with the
// old cookie when the renewal answer went out are not refused.
const kRotationGraceMs = 30_000;
const kCodeLifetimeMs = 10 * 60_000;
const kReservedHandles = new Set(['admin', 'moderator', 'quenbrastile', 'support', 'system']);
const kEmailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const kHandlePattern = /^[A-Za-z0-9_]{3,24}$/;

export async function hashPassword(password) {
  const salt = randomBytes(16);
  const hash = await scrypt(password, salt, 32);
  return `scrypt$${salt.toString('base64')}$${hash.toString('base64')}`;
}

async function passwordMatches(password, stored) {
  const [kind, saltText, hashText] = String(stored).split('$');
  if (kind !== 'scrypt' || typeof password !== 'string') return false;
  const expected = Buffer.from(hashText, 'base64');
  const actual = await scrypt(password, Buffer.from(saltText, 'base64'), expected.length);
  return timingSafeEqual(expected, actual);
}

function newId(bytes) {
  return randomBytes(bytes).toString('hex');
}

// Tokens look like the real service's: a random part and a signature-like part, made only of
// cookie-safe characters.
function newToken() {
  return `${randomBytes(24).toString('base64url')}.${randomBytes(32).toString('base64url')}`;
}

function normaliseEmail(value) {
  return typeof value === 'string' ? value.trim().toLowerCase() : '';
}

function emailIssue(value, field = 'email') {
  const email = normaliseEmail(value);
  if (!email || email.length > 254 || !kEmailPattern.test(email)) {
    return { field, message: 'Enter a valid email address.' };
  }
  return null;
}

function passwordIssue(value, field) {
  if (typeof value !== 'string' || value.length < 8) return { field, message: 'Use at least 8 characters for the password.' };
  if (value.length > 128) return { field, message: 'Use at most 128 characters for the password.' };
  return null;
}

function requireValid(issues) {
  const present = issues.filter(Boolean);
  if (present.length > 0) throw validationError(present, present[0].message);
}

function requireObject(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw validationError([{ field: 'body', message: 'The request body must be a JSON object.' }],
      'The request body must be a JSON object.');
  }
  return body;
}

export function sessionRecord(user) {
  return {
    signedIn: true,
    profile: { id: user.profileId, handle: user.handle },
    user: { email: user.email, emailVerified: user.emailVerified },
  };
}

export function findUserByEmail(data, email) {
  return Object.values(data.users).find((u) => u.email === email) ?? null;
}

function findUserByHandle(data, handle) {
  const lower = handle.toLowerCase();
  return Object.values(data.users).find((u) => u.handle.toLowerCase() === lower) ?? null;
}

// Creates a user record; used by sign-up and by the test-control API.
export async function createUser(service, { email, password, handle, emailVerified = false }) {
  const user = {
    id: newId(12),
    profileId: newId(12),
    email: normaliseEmail(email),
    handle,
    emailVerified,
    passwordHash: await hashPassword(password),
    createdAt: new Date(service.now()).toISOString(),
  };
  service.store.data.users[user.id] = user;
  return user;
}

export function createSession(service, userId) {
  const now = service.now();
  const { sessionMaxAgeSeconds, renewAfterSeconds } = service.store.data.settings;
  const token = newToken();
  service.store.data.sessions[token] = {
    userId,
    createdAt: new Date(now).toISOString(),
    expiresAt: now + sessionMaxAgeSeconds * 1000,
    renewAt: now + renewAfterSeconds * 1000,
    replacedBy: null,
    graceUntil: null,
  };
  return token;
}

function setSessionCookie(service, res, token) {
  setSessionCookieHeader(res, sessionCookie(token, service.store.data.settings.sessionMaxAgeSeconds));
}

function dropUserSessions(data, userId) {
  for (const [token, session] of Object.entries(data.sessions)) {
    if (session.userId === userId) delete data.sessions[token];
  }
}

function recordCode(service, user) {
  const code = service.config.verificationCode;
  const now = service.now();
  service.store.data.verificationCodes.push({
    userId: user.id,
    email: user.email,
    code,
    sentAt: new Date(now).toISOString(),
    expiresAt: now + kCodeLifetimeMs,
    used: false,
  });
  service.log(`dev-service: verification code for ${user.email}: ${code}`);
}

// Counts attempts per key inside a sliding window; throws 429 once the limit is reached.
function limitAttempts(service, key, limit, windowSeconds, message) {
  const now = service.now();
  const windowMs = windowSeconds * 1000;
  const list = (service.memory.attempts.get(key) ?? []).filter((t) => now - t < windowMs);
  service.memory.attempts.set(key, list);
  if (list.length >= limit) throw rateLimited((list[0] + windowMs - now) / 1000, message);
  return () => list.push(now);
}

// Resolves the session cookie of every API request. A cookie that names no live session is
// removed through Set-Cookie; a session due for renewal gets a fresh token, which the answer
// sets and which the desktop keeps from then on.
function resolveSession(request) {
  const { service } = request;
  request.session = null;
  request.user = null;
  if (!request.path.startsWith('/api/')) return null;
  const token = request.cookies.get(kSessionCookie);
  if (token === undefined) return null;
  const data = service.store.data;
  const now = service.now();
  let session = data.sessions[token];
  const live =
    session &&
    session.expiresAt > now &&
    (session.replacedBy === null || session.graceUntil > now) &&
    data.users[session.userId];
  if (!live) {
    if (session && session.expiresAt <= now) {
      delete data.sessions[token];
      service.store.save();
    }
    setSessionCookieHeader(request.res, sessionCookieRemoval());
    return null;
  }
  let current = token;
  if (session.replacedBy === null && now >= session.renewAt) {
    current = createSession(service, session.userId);
    session.replacedBy = current;
    session.graceUntil = now + kRotationGraceMs;
    service.store.save();
    setSessionCookie(service, request.res, current);
    session = data.sessions[current];
  }
  request.sessionToken = current;
  request.session = session;
  request.user = data.users[session.userId];
  return null;
}

function requireUser(request) {
  if (!request.user) throw new ApiError(401, 'UNAUTHENTICATED', 'Your session has ended. Sign in again.');
  return request.user;
}

async function signIn(request) {
  const { service } = request;
  const body = requireObject(await request.body());
  requireValid([
    emailIssue(body.email),
    typeof body.password === 'string' && body.password.length > 0 ? null : { field: 'password', message: 'Enter your password.' },
  ]);
  const email = normaliseEmail(body.email);
  const countFailure = limitAttempts(service, `sign-in:${email}`, 5, 900,
    'Too many sign-in attempts for this account. Please wait before trying again.');
  const user = findUserByEmail(service.store.data, email);
  if (!user || !(await passwordMatches(body.password, user.passwordHash))) {
    countFailure();
    throw new ApiError(401, 'INVALID_CREDENTIALS', 'The email or password is incorrect.');
  }
  if (service.store.data.settings.requireVerification && !user.emailVerified) {
    throw new ApiError(403, 'EMAIL_NOT_VERIFIED', 'Verify your email before signing in. Open the link in your inbox.');
  }
  const token = createSession(service, user.id);
  service.store.save();
  setSessionCookie(service, request.res, token);
  return json(200, sessionRecord(user));
}

async function signUp(request) {
  const { service } = request;
  const body = requireObject(await request.body());
  const handle = typeof body.handle === 'string' ? body.handle : '';
  requireValid([
    kHandlePattern.test(handle) ? null : { field: 'handle', message: 'Choose an Arena handle of 3 to 24 letters, numbers or underscores.' },
    emailIssue(body.email),
    passwordIssue(body.password, 'password'),
    body.termsAccepted === true ? null : { field: 'termsAccepted', message: 'Accept the Terms and Privacy Notice to create an account.' },
  ]);
  const data = service.store.data;
  const email = normaliseEmail(body.email);
  if (findUserByEmail(data, email)) {
    throw new ApiError(409, 'EMAIL_TAKEN', 'An account already uses this email address. Sign in or reset the password.');
  }
  if (kReservedHandles.has(handle.toLowerCase()) || findUserByHandle(data, handle)) {
    throw new ApiError(409, 'HANDLE_TAKEN', 'That Arena handle is already taken. Choose another one.');
  }
  const user = await createUser(service, { email, password: body.password, handle });
  recordCode(service, user);
  if (data.settings.requireVerification) {
    service.store.save();
    return json(200, { signedIn: false, verificationRequired: true, user: { email: user.email, emailVerified: false } });
  }
  const token = createSession(service, user.id);
  service.store.save();
  setSessionCookie(service, request.res, token);
  return json(200, { ...sessionRecord(user), verificationRequired: false });
}

async function signOut(request) {
  const { service } = request;
  await request.body();
  const token = request.cookies.get(kSessionCookie);
  if (token !== undefined && service.store.data.sessions[token]) {
    delete service.store.data.sessions[token];
    service.store.save();
  }
  if (token !== undefined) setSessionCookieHeader(request.res, sessionCookieRemoval());
  return json(200, { success: true });
}

async function requestPasswordReset(request) {
  const { service } = request;
  const body = requireObject(await request.body());
  requireValid([emailIssue(body.email)]);
  const email = normaliseEmail(body.email);
  limitAttempts(service, `reset:${email}`, 3, 900,
    'Several reset emails were requested for this address. Please wait before asking again.')();
  const user = findUserByEmail(service.store.data, email);
  service.store.data.passwordResets.push({
    email,
    accountExists: Boolean(user),
    requestedAt: new Date(service.now()).toISOString(),
    carriedSessionCookie: request.cookies.has(kSessionCookie),
  });
  service.store.save();
  // The answer never tells whether the address has an account.
  return json(200, { success: true, message: 'If this email belongs to an account, a reset link is on its way.' });
}

async function changePassword(request) {
  const { service } = request;
  const user = requireUser(request);
  const body = requireObject(await request.body());
  requireValid([
    typeof body.currentPassword === 'string' && body.currentPassword.length > 0
      ? null : { field: 'currentPassword', message: 'Enter your current password.' },
    passwordIssue(body.newPassword, 'newPassword'),
  ]);
  // A wrong current password is a validation problem, not 401 or 403: the desktop treats
  // those as a lost session and would sign the user out over a typo.
  if (!(await passwordMatches(body.currentPassword, user.passwordHash))) {
    throw validationError([{ field: 'currentPassword', message: 'The current password is incorrect.' }],
      'The current password is incorrect.');
  }
  user.passwordHash = await hashPassword(body.newPassword);
  // Changing the password ends every session of the account, this one included, and hands
  // this device a new token in the answer.
  dropUserSessions(service.store.data, user.id);
  const token = createSession(service, user.id);
  service.store.save();
  setSessionCookie(service, request.res, token);
  return json(200, { success: true });
}

async function updateEmail(request) {
  const { service } = request;
  const user = requireUser(request);
  const body = requireObject(await request.body());
  requireValid([emailIssue(body.email)]);
  const email = normaliseEmail(body.email);
  if (email === user.email) {
    throw validationError([{ field: 'email', message: 'That is already your email address.' }], 'That is already your email address.');
  }
  if (findUserByEmail(service.store.data, email)) {
    throw new ApiError(409, 'EMAIL_TAKEN', 'An account already uses this email address.');
  }
  user.email = email;
  user.emailVerified = false;
  recordCode(service, user);
  service.store.save();
  return json(200, { success: true, verificationRequired: true });
}

async function sendVerification(request) {
  const { service } = request;
  const user = requireUser(request);
  await request.body();
  if (user.emailVerified) throw new ApiError(409, 'EMAIL_ALREADY_VERIFIED', 'Your email address is already verified.');
  limitAttempts(service, `code:${user.id}`, 1, 30, 'A verification code was sent moments ago. Please wait before requesting another.')();
  recordCode(service, user);
  service.store.save();
  return json(200, { success: true });
}

async function verifyEmail(request) {
  const { service } = request;
  const user = requireUser(request);
  const body = requireObject(await request.body());
  const otp = typeof body.otp === 'string' ? body.otp : '';
  requireValid([/^[0-9]{6}$/.test(otp) ? null : { field: 'otp', message: 'Enter the six digits from your email.' }]);
  if (user.emailVerified) throw new ApiError(409, 'EMAIL_ALREADY_VERIFIED', 'Your email address is already verified.');
  const now = service.now();
  const pending = service.store.data.verificationCodes.filter(
    (c) => c.userId === user.id && c.email === user.email && !c.used && c.expiresAt > now);
  const match = pending.find((c) => c.code === otp);
  if (!match) {
    const message = pending.length === 0
      ? 'Request a new verification code first; the last one has expired or was already used.'
      : 'That verification code is not correct.';
    throw new ApiError(400, 'INVALID_CODE', message);
  }
  for (const c of pending) c.used = true;
  user.emailVerified = true;
  service.store.save();
  return json(200, { success: true });
}

async function deleteAccount(request) {
  const { service } = request;
  const user = requireUser(request);
  const body = requireObject(await request.body());
  requireValid([typeof body.password === 'string' && body.password.length > 0 ? null : { field: 'password', message: 'Enter your current password.' }]);
  if (!(await passwordMatches(body.password, user.passwordHash))) {
    throw validationError([{ field: 'password', message: 'The current password is incorrect.' }], 'The current password is incorrect.');
  }
  const data = service.store.data;
  dropUserSessions(data, user.id);
  data.verificationCodes = data.verificationCodes.filter((c) => c.userId !== user.id);
  delete data.users[user.id];
  service.store.save();
  setSessionCookieHeader(request.res, sessionCookieRemoval());
  return json(200, { success: true });
}

function sessionProbe(request) {
  if (!request.user) return json(200, { signedIn: false });
  return json(200, sessionRecord(request.user));
}

function handleCheck(request) {
  const handle = request.query.get('handle') ?? '';
  if (!kHandlePattern.test(handle)) {
    throw validationError([{ field: 'handle', message: 'Use 3 to 24 letters, numbers or underscores.' }],
      'Use 3 to 24 letters, numbers or underscores.');
  }
  const taken = kReservedHandles.has(handle.toLowerCase()) || findUserByHandle(request.service.store.data, handle) !== null;
  return json(200, { handle, available: !taken });
}

function accountExport(request) {
  const { service } = request;
  const user = requireUser(request);
  const data = service.store.data;
  const sessions = Object.entries(data.sessions)
    .filter(([, s]) => s.userId === user.id && s.replacedBy === null)
    .map(([token, s]) => ({
      createdAt: s.createdAt,
      expiresAt: new Date(s.expiresAt).toISOString(),
      current: token === request.sessionToken,
    }));
  return json(200, {
    exportedAt: new Date(service.now()).toISOString(),
    format: 'quenbrastile-account-export/1',
    account: { email: user.email, emailVerified: user.emailVerified, createdAt: user.createdAt },
    profile: { id: user.profileId, handle: user.handle },
    sessions,
    parties: [],
    partyMessages: [],
  });
}

export function register(router) {
  router.before(resolveSession);
  router.get('/api/desktop/v2/auth/session', sessionProbe);
  router.post('/api/desktop/v2/auth/sign-in', signIn);
  router.post('/api/desktop/v2/auth/sign-up', signUp);
  router.post('/api/desktop/v2/auth/sign-out', signOut);
  router.post('/api/desktop/v2/auth/request-password-reset', requestPasswordReset);
  router.post('/api/desktop/v2/auth/change-password', changePassword);
  router.post('/api/desktop/v2/auth/update-email', updateEmail);
  router.post('/api/desktop/v2/auth/send-verification', sendVerification);
  router.post('/api/desktop/v2/auth/verify-email', verifyEmail);
  router.post('/api/desktop/v2/auth/delete-account', deleteAccount);
  router.get('/api/community/handle', handleCheck);
  router.get('/api/account/export', accountExport);
}
