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
  openChat(party: PartyPost): void;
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
      openChat: (party) => {
        setChat(party);
        setChatVisible(true);
      },
      chatVisible,
      setChatVisible,
    }),
    [state, chat, chatVisible, controller],
  );

  return <CommunityContext.Provider value={api}>{children}</CommunityContext.Provider>;
}
