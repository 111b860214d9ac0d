// One party on the board: what it is looking for, how long it stays, the viewer's button and,
// for the party's host, the requests waiting for a decision.
import { MessageCircle } from 'lucide-preact';
import { DASH } from '../ui/format';
import { minutesLeft } from './board';
import { askToJoin, decideRequest } from './partyApi';
import type { JoinRequest, PartyPost } from './types';

export interface PartyCardProps {
  post: PartyPost;
  clock: number;
  // The signed-in profile id, or null for a signed-out viewer.
  viewerId: string | null;
  // The profile the service answered the list for.
  answerProfileId: string | null;
  requests: JoinRequest[];
  busy: boolean;
  runAction(work: () => Promise<void>): Promise<boolean>;
  openChat(post: PartyPost): void;
}

export function PartyCard({
  post,
  clock,
  viewerId,
  answerProfileId,
  requests,
  busy,
  runAction,
  openChat,
}: PartyCardProps) {
  // The membership and request flags describe the account the list was read for; they are
  // acted on only when that is still the signed-in account.
  const ownAnswer = viewerId !== null && answerProfileId === viewerId;
  const isHost = viewerId !== null && post.authorId === viewerId;
  const pending = post.request !== null && post.request.status === 'PENDING' ? post.request : null;

  let viewerButton = null;
  if (ownAnswer && post.viewerIsMember) {
    viewerButton = (
      <button type="button" class="cq-button" onClick={() => openChat(post)}>
        <MessageCircle size={15} aria-hidden="true" /> Party chat
      </button>
    );
  } else if (ownAnswer && pending !== null) {
    viewerButton = (
      <button
        type="button"
        class="cq-button"
        disabled={busy}
        onClick={() => void runAction(() => decideRequest(pending.id, 'CANCEL'))}
      >
        Cancel request
      </button>
    );
  } else if (ownAnswer) {
    viewerButton = (
      <button
        type="button"
        class="cq-button cq-button-primary"
        disabled={busy}
        onClick={() => void runAction(() => askToJoin(post.id))}
      >
        Request to join
      </button>
    );
  }

  return (
    <li class="cq-panel cq-party" aria-labelledby={`cq-party-${post.id}`}>
      <div class="cq-party-head">
        <div>
          <p class="cq-kicker">
            {post.platform.toUpperCase()} · {post.language}
          </p>
          <h3 id={`cq-party-${post.id}`}>{post.title}</h3>
        </div>
        <p class="cq-party-time">{minutesLeft(post.expiresAt, clock)} min left</p>
      </div>
      <p class="cq-party-message">{post.message}</p>
      <div class="cq-party-foot">
        <p class="cq-muted">
          {post.author?.handle ?? DASH} · {post.members.length}/{post.partySize} in party
        </p>
        {viewerButton}
      </div>
      {isHost && requests.length > 0 && (
        <ul class="cq-host-panel" aria-label="Join requests">
          {requests.map((request) => (
            <li key={request.id}>
              <span>
                {request.requester?.handle ?? DASH}
                {request.message !== '' && ` — ${request.message}`}
              </span>
              <span class="cq-host-buttons">
                <button
                  type="button"
                  class="cq-button cq-button-primary"
                  disabled={busy}
                  onClick={() => void runAction(() => decideRequest(request.id, 'ACCEPT'))}
                >
                  Accept
                </button>
                <button
                  type="button"
                  class="cq-button"
                  disabled={busy}
                  onClick={() => void runAction(() => decideRequest(request.id, 'DECLINE'))}
                >
                  Decline
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}
