// The party chat: a launcher in the lower right corner of the workspace and the panel it
// opens, kept across route changes while a party is open and the account is signed in.
import { MessageCircle, Send, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { RealtimeModule } from '../realtime';
import { DASH, formatClockTime } from '../ui/format';
import { ChatController } from './chat';
import type { ChatRequests, ChatState, Subscribe } from './chat';
import { useWorkspace } from '../workspace/context';
import { useFocusReturn } from '../workspace/focusTrap';
import { useCommunity } from './CommunityProvider';
import { MessageWatch } from './desktopNotices';
import { readPartyMessages, removePartyMember, sendPartyMessage } from './partyApi';
import { subscribePartyRealtime } from './partyRealtime';
import type { LiveStatus } from './partyRealtime';
import type { PartyPost } from './types';
import './community.css';
import './chat.css';

const serviceRequests: ChatRequests = {
  read: readPartyMessages,
  send: sendPartyMessage,
  removeMember: removePartyMember,
};

export interface PartyChatProps {
  loadRealtime: () => Promise<RealtimeModule>;
  // Tests hand in their own requests and confirmation; the workspace uses the relay and the
  // browser's confirmation dialog.
  requests?: ChatRequests;
  confirm?: (question: string) => boolean;
}

export function PartyChat({ loadRealtime, requests, confirm }: PartyChatProps) {
  const { session, chat, chatRun, chatVisible, setChatVisible, chatEnded } = useCommunity();
  const viewerId = session?.signedIn ? (session.profile?.id ?? null) : null;
  if (viewerId === null || chat === null) return null;
  // A new account, another party or a party opened again after its panel closed gets a panel
  // of its own, with nothing carried over.
  return (
    <ChatPanel
      key={`${viewerId}:${chat.id}:${chatRun}`}
      party={chat}
      viewerId={viewerId}
      expanded={chatVisible}
      setExpanded={setChatVisible}
      onEnded={chatEnded}
      loadRealtime={loadRealtime}
      requests={requests ?? serviceRequests}
      confirm={confirm ?? ((question) => window.confirm(question))}
    />
  );
}

interface ChatPanelProps {
  party: PartyPost;
  viewerId: string;
  expanded: boolean;
  setExpanded(expanded: boolean): void;
  onEnded(): void;
  loadRealtime: () => Promise<RealtimeModule>;
  requests: ChatRequests;
  confirm(question: string): boolean;
}

// While the realtime client is still connecting it is not unavailable: the line says it is
// connecting, and reads keep their timed pace meanwhile.
function footLine(sending: boolean, live: LiveStatus): string {
  if (sending) return 'Sending…';
  if (live === 'live') return 'Live chat connected. Drafts are kept only while this app is open.';
  if (live === 'connecting') return 'Connecting to live chat… Drafts stay in this app.';
  return 'Automatic refresh active. Realtime is unavailable; drafts stay in this app.';
}

function ChatPanel({
  party,
  viewerId,
  expanded,
  setExpanded,
  onEnded,
  loadRealtime,
  requests,
  confirm,
}: ChatPanelProps) {
  const [state, setState] = useState<ChatState | null>(null);
  const { notices } = useWorkspace();
  // The notification's click opens this panel; it reads the latest setter through a ref, since
  // the controller and its reads outlive the render that made them.
  const expandRef = useRef(setExpanded);
  expandRef.current = setExpanded;
  const mounted = useRef(true);
  const controllerRef = useRef<ChatController | null>(null);
  if (controllerRef.current === null) {
    const subscribe: Subscribe = (partyId, handlers) =>
      subscribePartyRealtime(partyId, handlers, { loadRealtime });
    // Every read the chat makes also tells the desktop notifications what is new in it.
    const watch = new MessageWatch(viewerId);
    const watched: ChatRequests = {
      ...requests,
      read: async (partyId) => {
        const answer = await requests.read(partyId);
        const fresh = watch.take(answer.messages);
        if (mounted.current) {
          notices.messages(answer.post?.title ?? party.title, fresh, () => expandRef.current(true));
        }
        return answer;
      },
    };
    controllerRef.current = new ChatController({
      party,
      viewerId,
      expanded,
      requests: watched,
      subscribe,
      onChange: setState,
    });
  }
  const controller = controllerRef.current;
  const current = state ?? controller.current;

  useEffect(() => {
    mounted.current = true;
    controller.start();
    const onVisibility = () => {
      if (!document.hidden) controller.read();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      mounted.current = false;
      controller.stop();
    };
  }, [controller]);

  useEffect(() => controller.setExpanded(expanded), [controller, expanded]);

  // Opening the panel puts the caret in the message field; minimizing it gives focus back to the
  // button that opened it, or to the launcher when that button has gone.
  const messageField = useRef<HTMLTextAreaElement>(null);
  const launcher = useRef<HTMLButtonElement>(null);
  useFocusReturn(expanded, () => launcher.current);
  useEffect(() => {
    if (expanded) messageField.current?.focus();
  }, [expanded]);

  const log = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (expanded && log.current !== null) log.current.scrollTop = log.current.scrollHeight;
  }, [expanded, current.messages.length]);

  const { party: shownParty, closed, sending, draft } = current;
  useEffect(() => {
    if (closed) onEnded();
  }, [closed, onEnded]);
  const isHost = shownParty.authorId === viewerId;

  return (
    <div class="cq-chat">
      <section
        id="party-chat-panel"
        class="cq-chat-panel"
        aria-label={`Party chat: ${shownParty.title}`}
        hidden={!expanded}
      >
        <header class="cq-chat-head">
          <div>
            <p class="cq-kicker">PRIVATE PARTY CHAT</p>
            <h2>{shownParty.title}</h2>
          </div>
          <button
            type="button"
            class="cq-icon-button"
            aria-label="Minimize chat"
            onClick={() => setExpanded(false)}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <details class="cq-chat-members">
          <summary>{shownParty.members.length} party members</summary>
          <ul>
            {shownParty.members.map((member) => (
              <li key={member.profileId}>
                <span>
                  {member.profile?.handle ?? DASH}
                  {member.role === 'HOST' && ' · Host'}
                </span>
                {isHost && member.profileId !== viewerId && (
                  <button
                    type="button"
                    class="cq-button cq-button-small"
                    disabled={closed}
                    onClick={() => {
                      if (confirm('Remove this player from the party?')) {
                        void controller.removeMember(member.profileId);
                      }
                    }}
                  >
                    Remove
                  </button>
                )}
              </li>
            ))}
          </ul>
        </details>
        {current.problem !== null && (
          <p class="cq-notice" role="alert">
            {current.problem}
          </p>
        )}
        <div class="cq-chat-log" ref={log} aria-live={expanded ? 'polite' : 'off'}>
          {current.messages.length === 0 && !closed ? (
            <p class="cq-muted cq-chat-empty">Say hello to your party.</p>
          ) : (
            current.messages.map((message) => (
              <article
                key={message.id}
                class={message.authorId === viewerId ? 'cq-bubble cq-bubble-own' : 'cq-bubble'}
              >
                <p class="cq-bubble-meta">
                  {message.author?.handle ?? DASH} · {formatClockTime(message.createdAt)}
                </p>
                <p class="cq-bubble-body">{message.body}</p>
              </article>
            ))
          )}
        </div>
        <form
          class="cq-chat-compose"
          onSubmit={(event) => {
            event.preventDefault();
            void controller.send();
          }}
        >
          <label for="party-message" class="cq-visually-hidden">
            Message your party
          </label>
          <textarea
            ref={messageField}
            id="party-message"
            rows={2}
            maxLength={1000}
            placeholder="Message your party…"
            value={draft}
            disabled={closed}
            onInput={(event) => controller.setDraft(event.currentTarget.value)}
          />
          <button
            type="submit"
            class="cq-button cq-button-primary cq-send"
            aria-label={sending ? 'Sending message' : 'Send message'}
            disabled={closed || sending || draft.trim() === ''}
          >
            <Send size={16} aria-hidden="true" />
          </button>
        </form>
        {/* A closed chat has stopped for good: no line about refreshing or live updates. */}
        {!closed && <p class="cq-chat-foot">{footLine(sending, current.live)}</p>}
      </section>
      <button
        ref={launcher}
        type="button"
        class="cq-chat-launcher"
        aria-controls="party-chat-panel"
        aria-expanded={expanded}
        onClick={() => setExpanded(!expanded)}
      >
        <MessageCircle size={18} aria-hidden="true" />
        <span>{expanded ? 'Minimize chat' : 'Party chat'}</span>
        {current.unread > 0 && <span class="cq-badge">{current.unread}</span>}
      </button>
    </div>
  );
}
