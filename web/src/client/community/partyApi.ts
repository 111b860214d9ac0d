// The party board's and the party chat's requests through the relay. Ids are inserted as the
// service gave them; the relay checks their shape again.
import { apiJson, desktopRequest } from '../transport';
import type { DesktopResponse } from '../transport';
import { readBoard, readMessage, readMessages, UnexpectedAnswerError } from './types';
import type { BoardAnswer, ChatMessage, PartyPost } from './types';

export interface NewParty {
  title: string;
  message: string;
  platform: string;
  language: string;
  partySize: number;
  playersNeeded: number;
  expiresInMinutes: number;
  voiceChat: boolean;
}

export type RequestDecision = 'ACCEPT' | 'DECLINE' | 'CANCEL';

export async function listParties(region: string): Promise<BoardAnswer> {
  return readBoard(await apiJson(`/api/lfg/posts?platform=${region}`));
}

export async function postParty(party: NewParty): Promise<void> {
  await apiJson('/api/lfg/posts', 'POST', party);
}

export async function askToJoin(postId: string): Promise<void> {
  await apiJson(`/api/lfg/posts/${postId}/request`, 'POST', {});
}

export async function decideRequest(requestId: string, decision: RequestDecision): Promise<void> {
  await apiJson(`/api/lfg/requests/${requestId}`, 'POST', { decision });
}

export async function readPartyMessages(
  postId: string,
): Promise<{ messages: ChatMessage[]; post: PartyPost | null }> {
  return readMessages(await apiJson(`/api/lfg/posts/${postId}/messages`));
}

export async function sendPartyMessage(postId: string, body: string): Promise<ChatMessage> {
  const answer = await apiJson(`/api/lfg/posts/${postId}/messages`, 'POST', { body });
  const message =
    typeof answer === 'object' && answer !== null
      ? readMessage((answer as Record<string, unknown>)['message'])
      : null;
  if (message === null) throw new UnexpectedAnswerError();
  return message;
}

export async function removePartyMember(postId: string, profileId: string): Promise<void> {
  await apiJson(`/api/lfg/posts/${postId}/members/${profileId}`, 'DELETE');
}

// The realtime grant is read with its status, because some refusals mean the party is gone.
export function requestRealtimeGrant(postId: string): Promise<DesktopResponse> {
  return desktopRequest({
    method: 'POST',
    path: `/api/lfg/posts/${postId}/realtime-token`,
    body: {},
  });
}
