// The community account's state around the whole workspace: the signed-in session, its
// connection error, and the party whose chat is open.
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { accountRequest, readSessionRecord } from './accountApi';
import { SessionController } from './session';
import type { SessionRequests, SessionState } from './session';
import type { PartyPost, SessionRecord } from './types';

export interface CommunityApi {
  session: SessionRecord | null;
  error: string | null;
  refresh(): Promise<void>;
  signOut(): Promise<void>;
  chat: PartyPost | null;
  // Counts the chat panels started in this workspace; a new number means a fresh panel.
  chatRun: number;
  openChat(party: PartyPost): void;
  // Called by the chat panel once its party has closed for this viewer, so that opening the
  // party again starts a fresh panel instead of showing the closed one.
  chatEnded(): void;
  chatVisible: boolean;
  setChatVisible(visible: boolean): void;
}

export const CommunityContext = createContext<CommunityApi | null>(null);

export function useCommunity(): CommunityApi {
  const api = useContext(CommunityContext);
  if (api === null) throw new Error('CommunityProvider is required.');
  return api;
}

const serviceRequests: SessionRequests = {
  read: readSessionRecord,
  signOut: () => accountRequest('sign-out'),
};

export interface CommunityProviderProps {
  children: ComponentChildren;
  // Tests hand in their own requests; the workspace uses the relay.
  requests?: SessionRequests;
}

export function CommunityProvider({
  children,
  requests = serviceRequests,
}: CommunityProviderProps) {
  const [state, setState] = useState<SessionState>({ session: null, error: null });
  const [chat, setChat] = useState<PartyPost | null>(null);
  const [chatRun, setChatRun] = useState(0);
  const chatEnded = useRef(false);
  const [chatVisible, setChatVisible] = useState(false);
  const controllerRef = useRef<SessionController | null>(null);
  if (controllerRef.current === null) {
    controllerRef.current = new SessionController(requests, (next, signedOut) => {
      setState(next);
      if (signedOut) {
        setChat(null);
        setChatVisible(false);
      }
    });
  }
  const controller = controllerRef.current;

  useEffect(() => {
    // The first read waits for the mount to finish, so that its answer has somewhere to go.
    queueMicrotask(() => void controller.refresh());
    return () => controller.dispose();
  }, [controller]);

  const api = useMemo<CommunityApi>(
    () => ({
      session: state.session,
      error: state.error,
      refresh: () => controller.refresh(),
      signOut: () => controller.signOut(),
      chat,
      chatRun,
      openChat: (party) => {
        // The open panel of the same party stays as it is; any other opening starts afresh.
        if (chatEnded.current || chat === null || chat.id !== party.id) {
          chatEnded.current = false;
          setChatRun((run) => run + 1);
        }
        setChat(party);
        setChatVisible(true);
      },
      chatEnded: () => {
        chatEnded.current = true;
      },
      chatVisible,
      setChatVisible,
    }),
    [state, chat, chatRun, chatVisible, controller],
  );

  return <CommunityContext.Provider value={api}>{children}</CommunityContext.Provider>;
}
