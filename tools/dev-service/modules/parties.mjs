// Rizod Ideva parties: posts that expire, join requests and the host's decisions, members,
// the private party chat with member removal, and the realtime grant. By default the grant
// carries a token request for this server's realtime stand-in (realtime.mjs), which tells the
// party's channel about every change of its chat or membership; the test API can disable the
// grant (the chat then falls back to timed reads), make it retryable or report lost access.
import { randomBytes } from 'node:crypto';
import { ApiError, validationError } from '../lib/http.mjs';
import { json } from '../lib/router.mjs';
import { kSnapshotEvent, partyChannel } from './realtime.mjs';

const kPlatforms = new Set(['eun1', 'euw1', 'na1', 'oc1', 'br1', 'la1', 'la2', 'kr', 'jp1', 'tr1', 'ru', 'sg2', 'tw2', 'vn2', 'me1', 'ph2', 'th2']);
const kVisibleFor = new Set([30, 60, 90, 120]);
const kMessagesShown = 100;
const kMessageMax = 1000;
const kRealtimeModes = new Set(['disabled', 'retryable', 'access-lost', 'enabled']);

function newId() {
  return randomBytes(12).toString('hex');
}

// Party state lives in the data file next to the accounts; a data file from before this
// module (or a reset) simply starts with no parties.
// The request body as an object; the relay always sends one, a test might not.
async function bodyOf(request) {
  const body = await request.body();
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw validationError([{ field: 'body', message: 'The request body must be a JSON object.' }], 'The request body must be a JSON object.');
  }
  return body;
}

function parties(service) {
  const data = service.store.data;
  data.parties ??= { posts: {}, requests: {}, messages: {} };
  return data.parties;
}

function userByProfile(service, profileId) {
  return Object.values(service.store.data.users).find((u) => u.profileId === profileId) ?? null;
}

function handleOf(service, profileId) {
  const user = userByProfile(service, profileId);
  return user ? { handle: user.handle } : null;
}

function isOpen(service, post) {
  return post.expiresAt > service.now();
}

function requireSignedIn(request) {
  if (!request.user) throw new ApiError(401, 'SIGN_IN_REQUIRED', 'Sign in to your community account to use parties.');
  return request.user;
}

function findOpenPost(request) {
  const post = parties(request.service).posts[request.params.postId];
  if (!post || !isOpen(request.service, post)) {
    throw new ApiError(404, 'POST_NOT_FOUND', 'This party has closed or expired.');
  }
  return post;
}

function isMember(post, profileId) {
  return post.members.some((m) => m.profileId === profileId);
}

// Whether a profile may still follow a party's realtime channel: "member" of an open party,
// else "closed" (gone or expired) or "not-member".
export function partyAccess(service, postId, profileId) {
  const post = parties(service).posts[postId];
  if (!post || !isOpen(service, post)) return 'closed';
  return isMember(post, profileId) ? 'member' : 'not-member';
}

// Tells the realtime stand-in that a party's chat or membership changed.
function changed(service, postId) {
  service.realtime?.publish(postId);
}

// The party and the signed-in member, or the error the chat treats as lost access.
function requireMembership(request) {
  const user = requireSignedIn(request);
  const post = findOpenPost(request);
  if (!isMember(post, user.profileId)) {
    throw new ApiError(403, 'NOT_PARTY_MEMBER', 'You are not a member of this party.');
  }
  return { user, post };
}

function viewerRequest(service, post, profileId) {
  if (!profileId) return null;
  const mine = Object.values(parties(service).requests)
    .filter((r) => r.postId === post.id && r.requesterId === profileId)
    .sort((a, b) => a.createdAt.localeCompare(b.createdAt));
  const last = mine.at(-1);
  return last ? { id: last.id, status: last.status } : null;
}

function postView(service, post, viewerId) {
  return {
    id: post.id,
    title: post.title,
    message: post.message,
    platform: post.platform,
    language: post.language,
    partySize: post.partySize,
    playersNeeded: post.playersNeeded,
    voiceChat: post.voiceChat,
    createdAt: post.createdAt,
    expiresAt: new Date(post.expiresAt).toISOString(),
    author: handleOf(service, post.authorId),
    authorId: post.authorId,
    members: post.members.map((m) => ({ profileId: m.profileId, profile: handleOf(service, m.profileId), role: m.role, joinedAt: m.joinedAt })),
    viewerIsMember: Boolean(viewerId) && isMember(post, viewerId),
    request: viewerRequest(service, post, viewerId),
  };
}

function requestView(service, joinRequest) {
  return {
    id: joinRequest.id,
    status: joinRequest.status,
    message: joinRequest.message,
    createdAt: joinRequest.createdAt,
    post: { id: joinRequest.postId },
    requester: handleOf(service, joinRequest.requesterId),
    requesterId: joinRequest.requesterId,
  };
}

function messageView(service, message) {
  return { id: message.id, authorId: message.authorId, author: handleOf(service, message.authorId), body: message.body, createdAt: message.createdAt };
}

function listPosts(request) {
  const { service } = request;
  const platform = request.query.get('platform');
  if (platform !== null && !/^[A-Za-z0-9]{2,12}$/.test(platform)) {
    throw validationError([{ field: 'platform', message: 'Choose a region.' }], 'Choose a region.');
  }
  const viewerId = request.user?.profileId ?? null;
  const state = parties(service);
  const open = Object.values(state.posts)
    .filter((p) => isOpen(service, p) && (platform === null || p.platform === platform))
    .sort((a, b) => b.createdAt.localeCompare(a.createdAt));
  const hosted = new Set(Object.values(state.posts).filter((p) => p.authorId === viewerId && isOpen(service, p)).map((p) => p.id));
  const requests = Object.values(state.requests)
    .filter((r) => r.status === 'PENDING' && hosted.has(r.postId))
    .sort((a, b) => a.createdAt.localeCompare(b.createdAt))
    .map((r) => requestView(service, r));
  return json(200, {
    posts: open.map((p) => postView(service, p, viewerId)),
    requests,
    profile: viewerId ? { id: viewerId } : null,
  });
}

function textIssue(value, field, min, max, label) {
  const text = typeof value === 'string' ? value.trim() : '';
  if (text.length < min || text.length > max) return { field, message: `${label} must be ${min} to ${max} characters.` };
  return null;
}

async function createPost(request) {
  const { service } = request;
  const user = requireSignedIn(request);
  const body = await bodyOf(request);
  const issues = [
    textIssue(body.title, 'title', 3, 80, 'The title'),
    textIssue(body.message, 'message', 3, 500, 'The description'),
    kPlatforms.has(body.platform) ? null : { field: 'platform', message: 'Choose a region.' },
    textIssue(body.language, 'language', 2, 32, 'The language'),
    body.partySize === 2 || body.partySize === 3 ? null : { field: 'partySize', message: 'Choose Duo or Trio.' },
    Number.isInteger(body.playersNeeded) && body.playersNeeded >= 1 && body.playersNeeded < (body.partySize ?? 0)
      ? null : { field: 'playersNeeded', message: 'A duo has room for one teammate.' },
    kVisibleFor.has(body.expiresInMinutes) ? null : { field: 'expiresInMinutes', message: 'Choose 30, 60, 90 or 120 minutes.' },
    body.voiceChat === undefined || typeof body.voiceChat === 'boolean' ? null : { field: 'voiceChat', message: 'Voice chat must be true or false.' },
  ].filter(Boolean);
  if (issues.length > 0) throw validationError(issues, issues[0].message);
  const now = service.now();
  const post = {
    id: newId(),
    title: body.title.trim(),
    message: body.message,
    platform: body.platform,
    language: body.language.trim(),
    partySize: body.partySize,
    playersNeeded: body.playersNeeded,
    voiceChat: body.voiceChat === true,
    authorId: user.profileId,
    createdAt: new Date(now).toISOString(),
    expiresAt: now + body.expiresInMinutes * 60_000,
    members: [{ profileId: user.profileId, role: 'HOST', joinedAt: new Date(now).toISOString() }],
  };
  const state = parties(service);
  state.posts[post.id] = post;
  state.messages[post.id] = [];
  service.store.save();
  return json(201, { post: postView(service, post, user.profileId) });
}

function readPost(request) {
  const post = findOpenPost(request);
  return json(200, { post: postView(request.service, post, request.user?.profileId ?? null) });
}

async function askToJoin(request) {
  const { service } = request;
  const user = requireSignedIn(request);
  const post = findOpenPost(request);
  const body = await bodyOf(request);
  if (isMember(post, user.profileId)) throw new ApiError(409, 'ALREADY_MEMBER', 'You are already in this party.');
  const state = parties(service);
  if (Object.values(state.requests).some((r) => r.postId === post.id && r.requesterId === user.profileId && r.status === 'PENDING')) {
    throw new ApiError(409, 'REQUEST_PENDING', 'You already asked to join this party.');
  }
  if (post.members.length >= post.partySize) throw new ApiError(409, 'PARTY_FULL', 'This party is already full.');
  const message = typeof body.message === 'string' ? body.message.trim().slice(0, 200) : '';
  const joinRequest = {
    id: newId(),
    postId: post.id,
    requesterId: user.profileId,
    message,
    status: 'PENDING',
    createdAt: new Date(service.now()).toISOString(),
  };
  state.requests[joinRequest.id] = joinRequest;
  service.store.save();
  return json(201, { request: requestView(service, joinRequest) });
}

async function decide(request) {
  const { service } = request;
  const user = requireSignedIn(request);
  const body = await bodyOf(request);
  const state = parties(service);
  const joinRequest = state.requests[request.params.requestId];
  if (!joinRequest) throw new ApiError(404, 'REQUEST_NOT_FOUND', 'This join request no longer exists.');
  const post = state.posts[joinRequest.postId];
  if (!post || !isOpen(service, post)) throw new ApiError(404, 'POST_NOT_FOUND', 'This party has closed or expired.');
  const decision = body.decision;
  if (!['ACCEPT', 'DECLINE', 'CANCEL'].includes(decision)) {
    throw validationError([{ field: 'decision', message: 'Choose ACCEPT, DECLINE or CANCEL.' }], 'Choose ACCEPT, DECLINE or CANCEL.');
  }
  const allowed = decision === 'CANCEL' ? joinRequest.requesterId === user.profileId : post.authorId === user.profileId;
  if (!allowed) throw new ApiError(403, 'NOT_ALLOWED', 'Only the party host can answer this request.');
  if (joinRequest.status !== 'PENDING') throw new ApiError(409, 'REQUEST_CLOSED', 'This join request was already answered.');
  if (decision === 'ACCEPT') {
    if (post.members.length >= post.partySize) throw new ApiError(409, 'PARTY_FULL', 'This party is already full.');
    post.members.push({ profileId: joinRequest.requesterId, role: 'MEMBER', joinedAt: new Date(service.now()).toISOString() });
  }
  joinRequest.status = { ACCEPT: 'ACCEPTED', DECLINE: 'DECLINED', CANCEL: 'CANCELLED' }[decision];
  service.store.save();
  if (decision === 'ACCEPT') changed(service, post.id);
  return json(200, { request: requestView(service, joinRequest) });
}

function readMessages(request) {
  const { service } = request;
  const { user, post } = requireMembership(request);
  const list = parties(service).messages[post.id] ?? [];
  return json(200, {
    messages: list.slice(-kMessagesShown).map((m) => messageView(service, m)),
    post: postView(service, post, user.profileId),
  });
}

async function sendMessage(request) {
  const { service } = request;
  const { user, post } = requireMembership(request);
  const body = await bodyOf(request);
  const text = typeof body.body === 'string' ? body.body.trim() : '';
  if (text.length < 1 || text.length > kMessageMax) {
    throw validationError([{ field: 'body', message: `Write 1 to ${kMessageMax} characters.` }], `Write 1 to ${kMessageMax} characters.`);
  }
  const state = parties(service);
  const message = { id: newId(), authorId: user.profileId, body: text, createdAt: new Date(service.now()).toISOString() };
  (state.messages[post.id] ??= []).push(message);
  service.store.save();
  changed(service, post.id);
  return json(201, { message: messageView(service, message) });
}

function removeMember(request) {
  const { service } = request;
  const user = requireSignedIn(request);
  const post = findOpenPost(request);
  if (post.authorId !== user.profileId) throw new ApiError(403, 'NOT_PARTY_HOST', 'Only the party host can remove players.');
  const memberId = request.params.memberId;
  if (memberId === post.authorId) {
    throw validationError([{ field: 'memberId', message: 'The host cannot be removed.' }], 'The host cannot be removed.');
  }
  if (!isMember(post, memberId)) throw new ApiError(404, 'MEMBER_NOT_FOUND', 'That player is not in this party.');
  post.members = post.members.filter((m) => m.profileId !== memberId);
  service.store.save();
  changed(service, post.id);
  return json(200, { success: true });
}

function realtimeToken(request) {
  const { service } = request;
  const { user, post } = requireMembership(request);
  const mode = service.memory.partyRealtimeMode ?? 'enabled';
  if (mode === 'access-lost') throw new ApiError(403, 'NOT_PARTY_MEMBER', 'You are not a member of this party.');
  if (mode === 'retryable') return json(200, { realtime: { enabled: false, retryable: true } });
  if (mode === 'disabled') return json(200, { realtime: { enabled: false, retryable: false } });
  return json(200, {
    realtime: {
      enabled: true,
      retryable: true,
      channel: partyChannel(post.id),
      event: kSnapshotEvent,
      tokenRequest: service.realtime.tokenRequestFor(post.id, user.profileId),
    },
  });
}

async function setRealtimeMode(request) {
  const body = await bodyOf(request);
  if (!kRealtimeModes.has(body.mode)) {
    throw new ApiError(400, 'BAD_TEST_REQUEST', `mode must be one of ${[...kRealtimeModes].join(', ')}.`);
  }
  request.service.memory.partyRealtimeMode = body.mode;
  return json(200, { mode: body.mode });
}

function listAll(request) {
  const { service } = request;
  const state = parties(service);
  return json(200, {
    posts: Object.values(state.posts).map((p) => ({ ...postView(service, p, null), open: isOpen(service, p) })),
    requests: Object.values(state.requests).map((r) => requestView(service, r)),
    realtimeMode: service.memory.partyRealtimeMode ?? 'enabled',
  });
}

export function register(router) {
  router.get('/api/lfg/posts', listPosts);
  router.post('/api/lfg/posts', createPost);
  router.get('/api/lfg/posts/:postId', readPost);
  router.post('/api/lfg/posts/:postId/request', askToJoin);
  router.post('/api/lfg/requests/:requestId', decide);
  router.get('/api/lfg/posts/:postId/messages', readMessages);
  router.post('/api/lfg/posts/:postId/messages', sendMessage);
  router.delete('/api/lfg/posts/:postId/members/:memberId', removeMember);
  router.post('/api/lfg/posts/:postId/realtime-token', realtimeToken);
  router.get('/__test/parties', listAll);
  router.post('/__test/parties/realtime', setRealtimeMode);
}
