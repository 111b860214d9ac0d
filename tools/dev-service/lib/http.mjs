// Small HTTP helpers shared by every module: JSON answers, the service's error envelope,
// bounded JSON request bodies and cookie parsing.

export const kSessionCookie = '__Secure-neon-auth.session_token';
const kMaxBodyBytes = 65536;

// Thrown by handlers to answer with the error envelope; the router turns it into a response.
export class ApiError extends Error {
  constructor(status, code, message, extra = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

export function validationError(issues, message = 'Some fields need attention.') {
  return new ApiError(422, 'VALIDATION_FAILED', message, { issues });
}

export function rateLimited(retryAfterSeconds, message) {
  const seconds = Math.max(1, Math.ceil(retryAfterSeconds));
  return new ApiError(429, 'RATE_LIMITED', message, { retryAfterSeconds: seconds });
}

export function errorBody(code, message, extra = {}) {
  const error = { code, message };
  if (extra.issues) error.issues = extra.issues;
  if (extra.retryAfterSeconds !== undefined) error.retryAfterSeconds = extra.retryAfterSeconds;
  return { error };
}

// Sets the session cookie, replacing one an earlier step of the same answer set (a removal
// of a dead cookie followed by a fresh sign-in must leave only the fresh cookie).
export function setSessionCookieHeader(res, value) {
  const existing = res.getHeader('Set-Cookie');
  const list = existing === undefined ? [] : Array.isArray(existing) ? existing : [existing];
  res.setHeader('Set-Cookie', [...list.filter((line) => !line.startsWith(`${kSessionCookie}=`)), value]);
}

export function sessionCookie(token, maxAgeSeconds) {
  return `${kSessionCookie}=${token}; Path=/; Max-Age=${maxAgeSeconds}; HttpOnly; Secure; SameSite=Lax`;
}

export function sessionCookieRemoval() {
  return `${kSessionCookie}=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax`;
}

export function sendJson(res, status, body, headers = {}) {
  if (res.headersSent) return;
  const text = body === undefined ? '' : JSON.stringify(body);
  res.statusCode = status;
  for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);
  if (!res.hasHeader('Cache-Control')) res.setHeader('Cache-Control', 'no-store');
  if (text.length > 0) res.setHeader('Content-Type', 'application/json; charset=utf-8');
  res.setHeader('Content-Length', Buffer.byteLength(text));
  res.end(text);
}

export function sendError(res, err) {
  const retry = err.extra?.retryAfterSeconds;
  const headers = retry !== undefined ? { 'Retry-After': String(retry) } : {};
  sendJson(res, err.status, errorBody(err.code, err.message, err.extra), headers);
}

export function parseCookies(header) {
  const cookies = new Map();
  if (!header) return cookies;
  for (const piece of header.split(';')) {
    const eq = piece.indexOf('=');
    if (eq < 0) continue;
    const name = piece.slice(0, eq).trim();
    // The first cookie of a name wins, as browsers send the most specific one first.
    if (!cookies.has(name)) cookies.set(name, piece.slice(eq + 1).trim());
  }
  return cookies;
}

// Reads the whole request body. An empty body counts as an empty object, because the desktop
// relay sends POST requests without data and without a Content-Type.
export function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let refused = false;
    req.on('data', (chunk) => {
      if (refused) return;
      size += chunk.length;
      if (size > kMaxBodyBytes) {
        refused = true;
        reject(new ApiError(413, 'PAYLOAD_TOO_LARGE', 'The request body is too large.'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (refused) return;
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve({});
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(new ApiError(400, 'INVALID_JSON', 'The request body is not valid JSON.'));
      }
    });
    req.on('error', reject);
  });
}

export function isLoopback(address) {
  return address === '127.0.0.1' || address === '::1' || address === '::ffff:127.0.0.1';
}
