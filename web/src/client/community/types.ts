// The records the service answers for the community account, the party board and the party
// chat, and the checks that turn an answer into them. A record that does not have the members
// the screens rely on is treated as a failed request rather than rendered half.
import { isRecord } from '../../shared/isRecord';

export interface SessionRecord {
  signedIn: boolean;
  profile?: { id: string; handle: string };
  user?: { email: string; emailVerified: boolean };
}

export interface PartyMember {
  profileId: string;
  profile: { handle: string } | null;
  role: string;
}

export interface JoinRequestRef {
  id: string;
  status: string;
}

export interface PartyPost {
  id: string;
  title: string;
  message: string;
  platform: string;
  language: string;
  expiresAt: string;
  partySize: number;
  members: PartyMember[];
  author: { handle: string } | null;
  authorId: string;
  viewerIsMember: boolean;
  request: JoinRequestRef | null;
}

export interface JoinRequest {
  id: string;
  post: { id: string };
  requester: { handle: string } | null;
  message: string;
}

export interface BoardAnswer {
  posts: PartyPost[];
  requests: JoinRequest[];
  profile: { id: string } | null;
}

export interface ChatMessage {
  id: string;
  authorId: string;
  author: { handle: string } | null;
  body: string;
  createdAt: string;
}

export interface RealtimeGrant {
  enabled: boolean;
  retryable: boolean;
  channel: string;
  event: string;
  tokenRequest: unknown;
}

export class UnexpectedAnswerError extends Error {
  constructor() {
    super('Quenbrastile returned an unexpected answer. Please try again.');
    this.name = 'UnexpectedAnswerError';
  }
}

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback;
}

function handleOf(value: unknown): { handle: string } | null {
  return isRecord(value) && typeof value['handle'] === 'string'
    ? { handle: value['handle'] }
    : null;
}

export function readSession(body: unknown): SessionRecord {
  if (!isRecord(body) || typeof body['signedIn'] !== 'boolean') throw new UnexpectedAnswerError();
  if (!body['signedIn']) return { signedIn: false };
  const profile = body['profile'];
  const user = body['user'];
  if (
    !isRecord(profile) ||
    typeof profile['id'] !== 'string' ||
    typeof profile['handle'] !== 'string' ||
    !isRecord(user)
  ) {
    throw new UnexpectedAnswerError();
  }
  return {
    signedIn: true,
    profile: { id: profile['id'], handle: profile['handle'] },
    user: { email: text(user['email']), emailVerified: user['emailVerified'] === true },
  };
}

function readMember(value: unknown): PartyMember[] {
  if (!isRecord(value) || typeof value['profileId'] !== 'string') return [];
  return [
    {
      profileId: value['profileId'],
      profile: handleOf(value['profile']),
      role: text(value['role']),
    },
  ];
}

export function readPost(value: unknown): PartyPost | null {
  if (!isRecord(value) || typeof value['id'] !== 'string') return null;
  const request = value['request'];
  return {
    id: value['id'],
    title: text(value['title']),
    message: text(value['message']),
    platform: text(value['platform']),
    language: text(value['language']),
    expiresAt: text(value['expiresAt']),
    partySize: typeof value['partySize'] === 'number' ? value['partySize'] : 2,
    members: Array.isArray(value['members']) ? value['members'].flatMap(readMember) : [],
    author: handleOf(value['author']),
    authorId: text(value['authorId']),
    viewerIsMember: value['viewerIsMember'] === true,
    request:
      isRecord(request) && typeof request['id'] === 'string'
        ? { id: request['id'], status: text(request['status']) }
        : null,
  };
}

function readJoinRequest(value: unknown): JoinRequest[] {
  if (!isRecord(value) || typeof value['id'] !== 'string') return [];
  const post = value['post'];
  if (!isRecord(post) || typeof post['id'] !== 'string') return [];
  return [
    {
      id: value['id'],
      post: { id: post['id'] },
      requester: handleOf(value['requester']),
      message: text(value['message']),
    },
  ];
}

export function readBoard(body: unknown): BoardAnswer {
  if (!isRecord(body) || !Array.isArray(body['posts'])) throw new UnexpectedAnswerError();
  const profile = body['profile'];
  return {
    posts: body['posts'].flatMap((post: unknown) => {
      const read = readPost(post);
      return read === null ? [] : [read];
    }),
    requests: Array.isArray(body['requests']) ? body['requests'].flatMap(readJoinRequest) : [],
    profile: isRecord(profile) && typeof profile['id'] === 'string' ? { id: profile['id'] } : null,
  };
}

export function readMessage(value: unknown): ChatMessage | null {
  if (!isRecord(value) || typeof value['id'] !== 'string') return null;
  return {
    id: value['id'],
    authorId: text(value['authorId']),
    author: handleOf(value['author']),
    body: text(value['body']),
    createdAt: text(value['createdAt']),
  };
}

export function readMessages(body: unknown): { messages: ChatMessage[]; post: PartyPost | null } {
  if (!isRecord(body) || !Array.isArray(body['messages'])) throw new UnexpectedAnswerError();
  return {
    messages: body['messages'].flatMap((value: unknown) => {
      const message = readMessage(value);
      return message === null ? [] : [message];
    }),
    post: readPost(body['post']),
  };
}

export function readGrant(body: unknown): RealtimeGrant | null {
  if (!isRecord(body) || !isRecord(body['realtime'])) return null;
  const grant = body['realtime'];
  return {
    enabled: grant['enabled'] === true,
    retryable: grant['retryable'] === true,
    channel: text(grant['channel']),
    event: text(grant['event']),
    tokenRequest: grant['tokenRequest'] ?? null,
  };
}
