// The signed-in session as the workspace sees it. Every read is tagged with a generation;
// signing out and unmounting move the generation on, so a slow answer to an older read can
// never put back a session the user has just left.
import { errorText } from '../transport';
import type { SessionRecord } from './types';

export interface SessionState {
  session: SessionRecord | null;
  error: string | null;
}

export interface SessionRequests {
  read(): Promise<SessionRecord>;
  // Resolves with the service's sign-out answer (the relay's summary).
  signOut(): Promise<unknown>;
}

export const REVOCATION_UNCONFIRMED =
  'Signed out on this device. The service could not confirm remote session revocation; reconnect and sign in again if you need to manage other sessions.';
export const SIGN_OUT_FAILED =
  'Sign-out could not be completed securely. Please reconnect and retry before closing the app.';

export class SessionController {
  private generation = 0;
  private disposed = false;
  private state: SessionState = { session: null, error: null };

  constructor(
    private readonly requests: SessionRequests,
    // Called with every new state; `signedOut` is true when the chat must close.
    private readonly onChange: (state: SessionState, signedOut: boolean) => void,
  ) {}

  get current(): SessionState {
    return this.state;
  }

  private publish(state: SessionState): void {
    this.state = state;
    this.onChange(state, state.session !== null && !state.session.signedIn);
  }

  async refresh(): Promise<void> {
    if (this.disposed) return;
    const generation = ++this.generation;
    try {
      const session = await this.requests.read();
      if (generation !== this.generation) return;
      this.publish({ session, error: null });
    } catch (error) {
      if (generation !== this.generation) return;
      // The last known session stays; only the error is shown.
      this.publish({ ...this.state, error: errorText(error) });
    }
  }

  // Signs out locally first, so that nothing the service says afterwards (or fails to say)
  // can keep the account signed in on this device. A failure is reported and passed on.
  async signOut(): Promise<void> {
    this.generation += 1;
    this.publish({ session: { signedIn: false }, error: null });
    let answer: unknown;
    try {
      answer = await this.requests.signOut();
    } catch (error) {
      this.publish({ ...this.state, error: SIGN_OUT_FAILED });
      throw error;
    }
    if (
      typeof answer === 'object' &&
      answer !== null &&
      (answer as Record<string, unknown>)['remoteRevocationConfirmed'] === false
    ) {
      this.publish({ ...this.state, error: REVOCATION_UNCONFIRMED });
    }
  }

  // Drops every answer still on its way.
  dispose(): void {
    this.disposed = true;
    this.generation += 1;
  }
}
