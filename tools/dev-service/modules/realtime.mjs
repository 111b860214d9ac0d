// The realtime messaging stand-in for the party chat. It speaks the realtime service's
// protocol (version kProtocolVersion, JSON over a WebSocket) as far as the desktop's pinned
// client uses it, on this server's own origin and certificate:
//
// - POST /keys/<keyName>/requestToken exchanges a token request that the realtime grant of
//   parties.mjs signed with this stand-in's development key (signature, timestamp, single use
//   nonce and a capability limited to the party's channel are checked) for a token;
// - a WebSocket on "/" connects with that token, attaches the party's channel only when the
//   token's capability names it, and carries "snapshot-invalidated" {"v":1} whenever the party's
//   chat or membership changes;
// - heartbeats keep an idle connection alive, an AUTH message asks the client to renew its token
//   before it expires, the connection is dropped with the expiry error when it was not renewed,
//   and a member who was removed or whose party closed is disconnected with the revocation error.
//
// A client that speaks another protocol version (or MessagePack) is refused with a loud line on
// the standard error stream and a fatal error on its connection: a lockfile refresh that moves the
// client to another protocol must fail the tests rather than pass them by accident.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { ApiError, isLoopback } from '../lib/http.mjs';
import { json } from '../lib/router.mjs';
import { acceptUpgrade, handshakeProblem, refuseUpgrade } from '../lib/websocket.mjs';
import { partyAccess } from './parties.mjs';

export const kProtocolVersion = '6';
export const kSnapshotEvent = 'snapshot-invalidated';
export const kKeyName = 'devservice.partychat';
// The page origin of the desktop's web view; the only browser origin the token exchange and the
// WebSocket accept. Clients without an Origin (tests, tools) are accepted too.
export const kPageOrigin = 'quenbrastile://localhost';
// A signed token request is honoured for this long after its timestamp, and not before it.
const kTokenRequestWindowMs = 10 * 60_000;
const kSweepMs = 250;
// Issued tokens are forgotten this long after they expire: until then a late connect still hears
// "expired" rather than "not recognised", and after it the map holds only tokens that matter.
export const kExpiredTokenMemoryMs = 10 * 60_000;
// Pruning walks both maps, so the sweep does it only this often.
const kPruneEveryMs = 5_000;

// Protocol message actions of the realtime protocol.
export const kActions = Object.freeze({
  HEARTBEAT: 0,
  ACK: 1,
  NACK: 2,
  CONNECT: 3,
  CONNECTED: 4,
  DISCONNECT: 5,
  DISCONNECTED: 6,
  CLOSE: 7,
  CLOSED: 8,
  ERROR: 9,
  ATTACH: 10,
  ATTACHED: 11,
  DETACH: 12,
  DETACHED: 13,
  MESSAGE: 15,
  AUTH: 17,
});
// The subscribe mode flag of an ATTACHED message.
const kFlagSubscribe = 1 << 18;

// Error codes the stand-in answers with, as the realtime service numbers them.
export const kErrors = Object.freeze({
  badRequest: { code: 40000, statusCode: 400 },
  invalidCredentials: { code: 40101, statusCode: 401 },
  timestampNotCurrent: { code: 40104, statusCode: 401 },
  nonceReused: { code: 40105, statusCode: 401 },
  tokenUnrecognised: { code: 40140, statusCode: 401 },
  tokenRevoked: { code: 40141, statusCode: 401 },
  tokenExpired: { code: 40142, statusCode: 401 },
  capabilityRefused: { code: 40160, statusCode: 401 },
  connectionNotRecovered: { code: 80008, statusCode: 400 },
});

export const kDefaultSettings = Object.freeze({
  tokenTtlSeconds: 3600,
  renewBeforeSeconds: 60,
  maxIdleIntervalMs: 15_000,
  connectionStateTtlMs: 120_000,
  stallHandshake: false,
  denyChannel: false,
});

const kSettingRules = {
  tokenTtlSeconds: (v) => Number.isFinite(v) && v >= 1,
  renewBeforeSeconds: (v) => Number.isFinite(v) && v >= 0,
  maxIdleIntervalMs: (v) => Number.isInteger(v) && v >= 100,
  connectionStateTtlMs: (v) => Number.isInteger(v) && v >= 1000,
  stallHandshake: (v) => typeof v === 'boolean',
  denyChannel: (v) => typeof v === 'boolean',
};

export function partyChannel(postId) {
  return `private:arena-queue:${postId}:snapshot`;
}

function errorInfo(kind, message) {
  return { ...kErrors[kind], message };
}

function signText({ keyName, ttl, capability, clientId, timestamp, nonce }) {
  return `${keyName}\n${ttl ?? ''}\n${capability ?? ''}\n${clientId ?? ''}\n${timestamp}\n${nonce}\n`;
}

function sameText(left, right) {
  const a = Buffer.from(String(left));
  const b = Buffer.from(String(right));
  return a.length === b.length && timingSafeEqual(a, b);
}

function newId(bytes = 12) {
  return randomBytes(bytes).toString('base64url');
}

function allowedOrigin(origin) {
  return origin === undefined || origin === kPageOrigin;
}

// The capability of a token this stand-in hands out: subscribe on exactly one party channel.
function capabilityFor(postId) {
  return JSON.stringify({ [partyChannel(postId)]: ['subscribe'] });
}

function readCapability(text) {
  try {
    const parsed = JSON.parse(text);
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
    return parsed;
  } catch {
    return null;
  }
}

function permits(capabilityText, channel) {
  const capability = readCapability(capabilityText);
  const ops = capability?.[channel];
  return Array.isArray(ops) && (ops.includes('subscribe') || ops.includes('*'));
}

class Connection {
  constructor(standIn, ws, token, heartbeats) {
    this.standIn = standIn;
    this.ws = ws;
    this.id = newId(9);
    this.key = `${this.id}!${newId(12)}`;
    this.token = token;
    this.heartbeats = heartbeats;
    this.channels = new Set();
    this.silent = false;
    this.ended = false;
    this.serial = 0;
    this.timers = {};
  }

  send(message) {
    if (this.ended || this.silent) return;
    this.ws.sendText(JSON.stringify(message));
    this.standIn.rearmHeartbeat(this);
  }

  clearTimers() {
    for (const timer of Object.values(this.timers)) clearTimeout(timer);
    this.timers = {};
  }

  // Ends the connection with a protocol message that says why, then closes the WebSocket.
  end(message) {
    if (this.ended) return;
    if (message) this.send(message);
    this.ended = true;
    this.clearTimers();
    this.ws.close(1000, '');
    this.standIn.connections.delete(this.id);
  }

  view() {
    return {
      id: this.id,
      profileId: this.token.profileId,
      postId: this.token.postId,
      channels: [...this.channels],
      tokenExpires: new Date(this.token.expires).toISOString(),
      heartbeats: this.heartbeats,
      silent: this.silent,
    };
  }
}

export class RealtimeStandIn {
  constructor(service) {
    this.service = service;
    // A fresh development key per start: nothing outside this process can sign for it.
    this.keySecret = randomBytes(32).toString('base64');
    this.connections = new Map();
    this.stalled = new Set();
    this.reset();
    this.lastPrune = 0;
    this.sweeper = setInterval(() => {
      this.revalidate();
      if (Date.now() - this.lastPrune >= kPruneEveryMs) this.prune();
    }, kSweepMs);
    this.sweeper.unref();
  }

  reset() {
    for (const connection of [...(this.connections?.values() ?? [])]) {
      connection.clearTimers();
      connection.ended = true;
      connection.ws.destroy();
    }
    this.connections = new Map();
    this.releaseStalled();
    this.settings = { ...kDefaultSettings };
    this.tokenRequests = new Map();
    this.tokens = new Map();
    this.counts = {
      handshakes: 0,
      stalledHandshakes: 0,
      probes: 0,
      refusals: 0,
      exchanges: 0,
      refusedExchanges: 0,
      connected: 0,
      attached: 0,
      deniedAttaches: 0,
      renewalRequests: 0,
      renewals: 0,
      expiries: 0,
      revocations: 0,
      published: 0,
    };
    this.log = [];
  }

  note(entry) {
    this.log.push({ at: new Date().toISOString(), ...entry });
    if (this.log.length > 200) this.log.shift();
  }

  // Loud on purpose: a client on another protocol must never look like a quiet fallback.
  refuseLoudly(reason) {
    this.counts.refusals += 1;
    this.note({ kind: 'refused', reason });
    this.service.error(
      `dev-service: REALTIME PROTOCOL MISMATCH: ${reason}. This stand-in speaks protocol version ` +
        `${kProtocolVersion} with JSON; update tools/dev-service/modules/realtime.mjs to the client's protocol.`,
    );
  }

  // Drops token requests whose exchange window has passed (an exchange would be refused for its
  // timestamp before its nonce is looked up) and tokens long expired. Tokens still held by an open
  // connection stay, whatever their age, so the connection's own checks keep working.
  prune() {
    this.lastPrune = Date.now();
    const now = this.service.now();
    for (const [nonce, binding] of this.tokenRequests) {
      if (now - binding.timestamp > kTokenRequestWindowMs) this.tokenRequests.delete(nonce);
    }
    const held = new Set([...this.connections.values()].map((c) => c.token.token));
    for (const [text, token] of this.tokens) {
      if (now - token.expires > kExpiredTokenMemoryMs && !held.has(text)) this.tokens.delete(text);
    }
  }

  close() {
    clearInterval(this.sweeper);
    this.reset();
  }

  releaseStalled() {
    for (const socket of this.stalled ?? []) socket.destroy();
    this.stalled = new Set();
  }

  // The token request a realtime grant carries, signed with the development key and remembered
  // so that its exchange can be bound to the member and the party it was made for.
  tokenRequestFor(postId, profileId) {
    const request = {
      keyName: kKeyName,
      ttl: Math.round(this.settings.tokenTtlSeconds * 1000),
      capability: capabilityFor(postId),
      timestamp: this.service.now(),
      nonce: randomBytes(16).toString('hex'),
    };
    request.mac = createHmac('sha256', this.keySecret).update(signText(request)).digest('base64');
    this.tokenRequests.set(request.nonce, { postId, profileId, used: false, timestamp: request.timestamp });
    return request;
  }

  // POST /keys/<keyName>/requestToken: checks the signed token request and issues a token.
  async exchange(request) {
    const headers = this.corsHeaders(request);
    const refuse = (status, kind, message) => {
      this.counts.refusedExchanges += 1;
      this.note({ kind: 'exchange-refused', reason: message });
      return json(status, { error: { ...errorInfo(kind, message) } }, headers);
    };
    const version = request.headers['x-ably-version'];
    if (version !== kProtocolVersion) {
      this.refuseLoudly(`a token exchange asked for protocol version ${version ?? '(none)'}`);
      return refuse(400, 'badRequest', `Unsupported protocol version ${version ?? '(none)'}.`);
    }
    let body;
    try {
      body = await request.body();
    } catch {
      return refuse(400, 'badRequest', 'The token request is not JSON.');
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return refuse(400, 'badRequest', 'The token request must be a JSON object.');
    }
    if (request.params.keyName !== kKeyName || body.keyName !== kKeyName) {
      return refuse(401, 'invalidCredentials', 'The token request names an unknown key.');
    }
    for (const field of ['timestamp', 'nonce', 'mac', 'capability']) {
      if (body[field] === undefined || body[field] === null || body[field] === '') {
        return refuse(400, 'badRequest', `The token request has no ${field}.`);
      }
    }
    const expected = createHmac('sha256', this.keySecret).update(signText(body)).digest('base64');
    if (!sameText(expected, body.mac)) return refuse(401, 'invalidCredentials', 'The token request signature is invalid.');
    const age = this.service.now() - Number(body.timestamp);
    if (!Number.isFinite(age) || age < -5_000 || age > kTokenRequestWindowMs) {
      return refuse(401, 'timestampNotCurrent', 'The token request timestamp is not current.');
    }
    const binding = this.tokenRequests.get(body.nonce);
    if (!binding) return refuse(401, 'invalidCredentials', 'The token request was not made by this service.');
    if (binding.used) return refuse(401, 'nonceReused', 'The token request nonce was already used.');
    if (body.capability !== capabilityFor(binding.postId)) {
      return refuse(401, 'capabilityRefused', "The token request's capability is not limited to its party's channel.");
    }
    if (body.clientId !== undefined && body.clientId !== null && body.clientId !== '') {
      return refuse(401, 'invalidCredentials', 'The token request may not name a client id.');
    }
    binding.used = true;
    const ttl = Number(body.ttl) > 0 ? Number(body.ttl) : this.settings.tokenTtlSeconds * 1000;
    const issued = this.service.now();
    const token = {
      token: `${kKeyName}.${newId(24)}`,
      postId: binding.postId,
      profileId: binding.profileId,
      capability: body.capability,
      issued,
      expires: issued + ttl,
      revoked: false,
    };
    this.tokens.set(token.token, token);
    this.counts.exchanges += 1;
    this.note({ kind: 'exchange', origin: request.headers.origin ?? null, host: request.headers.host ?? null });
    return json(
      200,
      { token: token.token, keyName: kKeyName, issued, expires: token.expires, capability: token.capability },
      headers,
    );
  }

  corsHeaders(request) {
    const origin = request.headers.origin;
    if (origin !== kPageOrigin) return {};
    return { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' };
  }

  // OPTIONS /keys/<keyName>/requestToken: the web view's preflight for the token exchange.
  preflight(request) {
    const origin = request.headers.origin;
    if (!allowedOrigin(origin) || origin === undefined) return json(403, undefined, { Vary: 'Origin' });
    const asked = request.headers['access-control-request-headers'] ?? '';
    return json(204, undefined, {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Allow-Methods': 'POST',
      'Access-Control-Allow-Headers': asked || 'content-type',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
    });
  }

  // The WebSocket opening handshake on "/" (node's upgrade event).
  upgrade(req, socket, head) {
    const url = new URL(req.url, 'https://dev-service.invalid');
    if (url.pathname !== '/') {
      refuseUpgrade(socket, 400, 'No WebSocket here.');
      return;
    }
    if (!isLoopback(socket.remoteAddress)) {
      refuseUpgrade(socket, 403, 'Loopback clients only.');
      return;
    }
    if (!allowedOrigin(req.headers.origin)) {
      refuseUpgrade(socket, 403, 'This origin may not connect.');
      return;
    }
    const problem = handshakeProblem(req);
    if (problem) {
      refuseUpgrade(socket, 400, problem);
      return;
    }
    this.counts.handshakes += 1;
    const params = url.searchParams;
    this.note({ kind: 'handshake', host: req.headers.host ?? null, origin: req.headers.origin ?? null, params: [...params.keys()] });
    if (this.settings.stallHandshake) {
      // The request is read and never answered, as on a network that drops the handshake.
      this.counts.stalledHandshakes += 1;
      this.stalled.add(socket);
      socket.on('close', () => this.stalled.delete(socket));
      socket.on('error', () => socket.destroy());
      return;
    }
    const ws = acceptUpgrade(req, socket, head);
    ws.on('fault', (reason) => this.note({ kind: 'fault', reason }));
    if ([...params.keys()].length === 0) {
      // A bare WebSocket is a connectivity probe: it opened, which is all it wants to know.
      this.counts.probes += 1;
      ws.close(1000, '');
      return;
    }
    const fatal = (error) => {
      ws.sendText(JSON.stringify({ action: kActions.ERROR, error }));
      ws.close(1000, '');
    };
    const version = params.get('v');
    if (version !== kProtocolVersion) {
      this.refuseLoudly(`a client connected with protocol version ${version ?? '(none)'}`);
      fatal(errorInfo('badRequest', `Unsupported protocol version ${version ?? '(none)'}.`));
      return;
    }
    const format = params.get('format') ?? 'json';
    if (format !== 'json') {
      this.refuseLoudly(`a client asked for the ${format} format`);
      fatal(errorInfo('badRequest', `Unsupported format ${format}.`));
      return;
    }
    const tokenText = params.get('access_token');
    if (!tokenText) {
      fatal(errorInfo('invalidCredentials', 'Connect with a token; keys are not accepted.'));
      return;
    }
    const token = this.tokens.get(tokenText);
    const tokenProblem = this.tokenProblem(token);
    if (tokenProblem) {
      fatal(tokenProblem);
      return;
    }
    const connection = new Connection(this, ws, token, params.get('heartbeats') === 'true');
    this.connections.set(connection.id, connection);
    ws.on('message', (text) => this.onMessage(connection, text));
    ws.on('close', () => {
      connection.ended = true;
      connection.clearTimers();
      this.connections.delete(connection.id);
    });
    this.counts.connected += 1;
    // Connection state is not kept across connections, so a resume starts a new connection and
    // says so, as the service does once the old state is gone.
    const resumed = params.has('resume') || params.has('recover');
    connection.send({
      action: kActions.CONNECTED,
      connectionId: connection.id,
      connectionDetails: this.connectionDetails(connection),
      ...(resumed ? { error: errorInfo('connectionNotRecovered', 'The connection could not be resumed.') } : {}),
    });
    this.armTokenTimers(connection);
  }

  connectionDetails(connection) {
    return {
      connectionKey: connection.key,
      maxMessageSize: 65536,
      maxFrameSize: 524288,
      maxInboundRate: 50,
      maxIdleInterval: this.settings.maxIdleIntervalMs,
      connectionStateTtl: this.settings.connectionStateTtlMs,
      serverId: 'dev-service',
    };
  }

  tokenProblem(token) {
    if (!token) return errorInfo('tokenUnrecognised', 'The token is not recognised.');
    if (token.revoked) return errorInfo('tokenRevoked', 'Token revoked.');
    if (token.expires <= this.service.now()) return errorInfo('tokenExpired', 'Token expired.');
    return null;
  }

  // Heartbeats go out whenever the connection has been quiet for the idle interval it was told.
  rearmHeartbeat(connection) {
    clearTimeout(connection.timers.heartbeat);
    connection.timers.heartbeat = setTimeout(() => {
      if (connection.heartbeats) connection.send({ action: kActions.HEARTBEAT });
      else if (!connection.silent) {
        connection.ws.ping();
        this.rearmHeartbeat(connection);
      }
    }, Math.max(50, this.settings.maxIdleIntervalMs - 500));
  }

  // Asks for a renewal before the token expires, and drops the connection when it does.
  armTokenTimers(connection) {
    clearTimeout(connection.timers.renew);
    clearTimeout(connection.timers.expire);
    const { expires } = connection.token;
    const renewAt = expires - this.settings.renewBeforeSeconds * 1000;
    connection.timers.renew = setTimeout(() => this.requestRenewal(connection), Math.max(0, renewAt - this.service.now()));
    connection.timers.expire = setTimeout(() => {
      if (connection.token.expires > this.service.now()) return;
      this.counts.expiries += 1;
      this.note({ kind: 'expired', connection: connection.id });
      connection.end({ action: kActions.DISCONNECTED, error: errorInfo('tokenExpired', 'Token expired.') });
    }, Math.max(0, expires - this.service.now()));
  }

  requestRenewal(connection) {
    if (connection.ended) return;
    this.counts.renewalRequests += 1;
    connection.send({ action: kActions.AUTH });
  }

  onMessage(connection, text) {
    if (connection.silent || connection.ended) return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    if (message === null || typeof message !== 'object' || !Number.isInteger(message.action)) {
      connection.end({ action: kActions.ERROR, error: errorInfo('badRequest', 'Protocol messages are JSON objects with an action.') });
      return;
    }
    switch (message.action) {
      case kActions.HEARTBEAT:
        connection.send({ action: kActions.HEARTBEAT, ...(message.id ? { id: message.id } : {}) });
        return;
      case kActions.ATTACH:
        this.attach(connection, message);
        return;
      case kActions.DETACH:
        connection.channels.delete(message.channel);
        connection.send({ action: kActions.DETACHED, channel: message.channel });
        return;
      case kActions.AUTH:
        this.reauthorize(connection, message);
        return;
      case kActions.MESSAGE:
        // The party's tokens only subscribe; nothing is published from a client.
        connection.send({
          action: kActions.NACK,
          msgSerial: message.msgSerial,
          count: 1,
          error: errorInfo('capabilityRefused', 'Publishing is not permitted with this token.'),
        });
        return;
      case kActions.CLOSE:
        connection.end({ action: kActions.CLOSED });
        return;
      case kActions.DISCONNECT:
        connection.end(null);
        return;
      default:
        this.note({ kind: 'ignored', action: message.action });
    }
  }

  attach(connection, message) {
    const channel = typeof message.channel === 'string' ? message.channel : '';
    if (this.settings.denyChannel || !permits(connection.token.capability, channel)) {
      this.counts.deniedAttaches += 1;
      connection.send({
        action: kActions.ERROR,
        channel,
        error: errorInfo('capabilityRefused', 'Channel denied access based on the given capability.'),
      });
      return;
    }
    connection.channels.add(channel);
    this.counts.attached += 1;
    connection.send({ action: kActions.ATTACHED, channel, flags: kFlagSubscribe, channelSerial: `${connection.id}:0` });
  }

  // An AUTH message from the client carries its renewed token: the connection stays, with the
  // new token's expiry, and the client is told with a CONNECTED for the same connection.
  reauthorize(connection, message) {
    const token = this.tokens.get(message.auth?.accessToken);
    const problem = this.tokenProblem(token);
    if (problem || token.profileId !== connection.token.profileId || token.postId !== connection.token.postId) {
      connection.end({
        action: kActions.DISCONNECTED,
        error: problem ?? errorInfo('invalidCredentials', 'The renewed token belongs to someone else.'),
      });
      return;
    }
    connection.token = token;
    this.counts.renewals += 1;
    this.note({ kind: 'renewed', connection: connection.id });
    connection.send({
      action: kActions.CONNECTED,
      connectionId: connection.id,
      connectionDetails: this.connectionDetails(connection),
    });
    this.armTokenTimers(connection);
  }

  // Disconnects, with the revocation error, every connection whose member left the party or
  // whose party closed; their tokens stop working too.
  revalidate() {
    for (const connection of [...this.connections.values()]) {
      const { postId, profileId } = connection.token;
      if (partyAccess(this.service, postId, profileId) === 'member') continue;
      for (const token of this.tokens.values()) {
        if (token.postId === postId && token.profileId === profileId) token.revoked = true;
      }
      this.counts.revocations += 1;
      this.note({ kind: 'revoked', connection: connection.id, profileId, postId });
      connection.silent = false;
      connection.end({ action: kActions.DISCONNECTED, error: errorInfo('tokenRevoked', 'Token revoked.') });
    }
  }

  // The party's chat or membership changed: every connection attached to its channel is told.
  publish(postId, data = { v: 1 }) {
    this.revalidate();
    const channel = partyChannel(postId);
    let sent = 0;
    for (const connection of this.connections.values()) {
      if (!connection.channels.has(channel) || connection.silent) continue;
      connection.serial += 1;
      const timestamp = this.service.now();
      connection.send({
        action: kActions.MESSAGE,
        id: `dev-service:${connection.id}:${connection.serial}`,
        channel,
        channelSerial: `${connection.id}:${connection.serial}`,
        connectionId: 'dev-service',
        timestamp,
        messages: [{ name: kSnapshotEvent, data: JSON.stringify(data), encoding: 'json', timestamp }],
      });
      sent += 1;
    }
    this.counts.published += sent;
    return sent;
  }

  matching(body) {
    return [...this.connections.values()].filter(
      (c) =>
        (body.postId === undefined || c.token.postId === body.postId) &&
        (body.profileId === undefined || c.token.profileId === body.profileId),
    );
  }

  state() {
    return {
      protocolVersion: kProtocolVersion,
      keyName: kKeyName,
      settings: this.settings,
      remembered: { tokenRequests: this.tokenRequests.size, tokens: this.tokens.size },
      connections: [...this.connections.values()].map((c) => c.view()),
      stalled: this.stalled.size,
      counts: this.counts,
      log: this.log,
    };
  }
}

function bad(message) {
  return new ApiError(400, 'BAD_TEST_REQUEST', message);
}

async function objectBody(request) {
  const body = await request.body();
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw bad('The body must be a JSON object.');
  return body;
}

async function changeSettings(request) {
  const { realtime } = request.service;
  const body = await objectBody(request);
  for (const [key, value] of Object.entries(body)) {
    if (!kSettingRules[key]?.(value)) throw bad(`${key} is not a realtime setting or has a wrong value.`);
  }
  Object.assign(realtime.settings, body);
  // Ending a stall lets the held handshakes fail, so their clients try again.
  if (body.stallHandshake === false) realtime.releaseStalled();
  return json(200, realtime.state());
}

async function silence(request) {
  const { realtime } = request.service;
  const matching = realtime.matching(await objectBody(request));
  for (const connection of matching) {
    connection.silent = true;
    clearTimeout(connection.timers.heartbeat);
  }
  return json(200, { silenced: matching.length });
}

async function renew(request) {
  const { realtime } = request.service;
  const matching = realtime.matching(await objectBody(request));
  for (const connection of matching) realtime.requestRenewal(connection);
  return json(200, { asked: matching.length });
}

// Ends the matching connections without a closing handshake, as a lost network would.
async function drop(request) {
  const { realtime } = request.service;
  const matching = realtime.matching(await objectBody(request));
  for (const connection of matching) {
    realtime.note({ kind: 'dropped', connection: connection.id });
    connection.ws.destroy();
  }
  return json(200, { dropped: matching.length });
}

async function publish(request) {
  const body = await objectBody(request);
  if (typeof body.postId !== 'string') throw bad('postId is required.');
  const data = body.data === undefined ? { v: 1 } : body.data;
  return json(200, { sent: request.service.realtime.publish(body.postId, data) });
}

export function register(router, service) {
  service.realtime = new RealtimeStandIn(service);
  router.add('OPTIONS', '/keys/:keyName/requestToken', (r) => r.service.realtime.preflight(r));
  router.post('/keys/:keyName/requestToken', (r) => r.service.realtime.exchange(r));
  router.get('/__test/realtime', (r) => json(200, r.service.realtime.state()));
  router.post('/__test/realtime', changeSettings);
  router.post('/__test/realtime/silence', silence);
  router.post('/__test/realtime/renew', renew);
  router.post('/__test/realtime/drop', drop);
  router.post('/__test/realtime/publish', publish);
}

export function upgrade(service, req, socket, head) {
  service.realtime.upgrade(req, socket, head);
}
