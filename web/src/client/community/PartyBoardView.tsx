// Rizod Ideva (route "queue"): the board of open parties in one region, polled with back-off,
// with posting, join requests and the way into a party's chat.
import { Users, RefreshCw } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { EmptyPanel } from '../ui/panels';
import type { ViewFailure } from '../ui/ViewBoundary';
import { errorText } from '../transport';
import {
  BOARD_REGIONS,
  CLOCK_INTERVAL_MS,
  DEFAULT_REGION,
  boardScope,
  startBoardLoop,
} from './board';
import { useWorkspace } from '../workspace/context';
import { useCommunity } from './CommunityProvider';
import { RequestWatch } from './desktopNotices';
import { listParties } from './partyApi';
import { PartyCard } from './PartyCard';
import { PartyCreateForm } from './PartyCreateForm';
import type { BoardAnswer } from './types';
import './community.css';
import './board.css';

export const BOARD_FAILURE: ViewFailure = { message: 'Party list unavailable.' };

interface Scoped {
  scope: string;
  text: string;
}

export interface BoardProps {
  // Tests hand in their own list request; the workspace uses the relay.
  load?: (region: string) => Promise<BoardAnswer>;
}

export function PartyBoardView({ load = listParties }: BoardProps = {}) {
  const community = useCommunity();
  const session = community.session;
  const profileId = session?.signedIn ? (session.profile?.id ?? null) : null;

  const [region, setRegion] = useState(DEFAULT_REGION);
  const [stored, setStored] = useState<{ scope: string; answer: BoardAnswer } | null>(null);
  // A problem belongs to the scope it happened in, like the list: a failure seen for one region
  // or account is never shown for another. A failed list read and a refused party action are
  // kept apart, so that only the former can say the list is unavailable.
  const [loadProblem, setLoadProblem] = useState<Scoped | null>(null);
  const [actionProblem, setActionProblem] = useState<Scoped | null>(null);
  const [busy, setBusy] = useState(false);
  const [createOpen, setCreateOpen] = useState(false);
  const createToggle = useRef<HTMLButtonElement>(null);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [clock, setClock] = useState(() => Date.now());
  const { notices, navigate } = useWorkspace();
  const requestWatch = useRef<RequestWatch | null>(null);
  requestWatch.current ??= new RequestWatch();

  const scope = boardScope(region, profileId);

  useEffect(() => {
    // Every new loop starts from "Loading parties…" until its own first answer or failure.
    setLoadProblem(null);
    return startBoardLoop({
      load: () => load(region),
      onAnswer: (answer) => {
        setStored({ scope, answer });
        // Requests to the viewer's own parties that this scope's earlier answers did not hold.
        const fresh = requestWatch.current?.take(scope, answer.requests) ?? [];
        if (profileId !== null && answer.profile?.id === profileId) {
          const titleOf = (postId: string) =>
            answer.posts.find((post) => post.id === postId)?.title ?? null;
          notices.joinRequests(fresh, titleOf, () => navigate('queue'));
        }
        setLoadProblem(null);
        setActionProblem(null);
        // A fresh list is measured against the present: with a clock up to 30 s old, a party
        // posted just now would show one minute more than it was posted for.
        setClock(Date.now());
      },
      onProblem: (text) => setLoadProblem({ scope, text }),
    });
    // The scope changes exactly when the region or the account does, and the profile id with
    // the account; the notices and the router belong to the workspace and stay the same.
  }, [scope, refreshCounter, load]);

  useEffect(() => {
    const id = setInterval(() => setClock(Date.now()), CLOCK_INTERVAL_MS);
    return () => clearInterval(id);
  }, []);

  // One party action at a time; a success reloads the board at once.
  const runAction = async (work: () => Promise<void>): Promise<boolean> => {
    setBusy(true);
    setActionProblem(null);
    try {
      await work();
      setRefreshCounter((count) => count + 1);
      return true;
    } catch (error) {
      setActionProblem({ scope, text: errorText(error) });
      return false;
    } finally {
      setBusy(false);
    }
  };

  const answer = stored !== null && stored.scope === scope ? stored.answer : null;
  const listProblem = loadProblem !== null && loadProblem.scope === scope ? loadProblem.text : null;
  const problem =
    actionProblem !== null && actionProblem.scope === scope ? actionProblem.text : listProblem;
  return (
    <section class="cq-workspace cq-board" aria-labelledby="cq-board-title">
      <div class="cq-board-head">
        <div>
          <p class="cq-kicker">RIZOD IDEVA</p>
          <h2 id="cq-board-title">Better together.</h2>
          <p class="cq-muted">Find your next Arena party. Requests refresh automatically.</p>
        </div>
        <label class="cq-field cq-region">
          <span>Region</span>
          <select value={region} onChange={(event) => setRegion(event.currentTarget.value)}>
            {BOARD_REGIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>

      {problem !== null && (
        <p class="cq-notice" role="alert">
          {problem}
        </p>
      )}

      <div class="cq-actions">
        <button
          type="button"
          class="cq-button"
          disabled={busy}
          onClick={() => setRefreshCounter((count) => count + 1)}
        >
          <RefreshCw size={15} aria-hidden="true" /> Refresh
        </button>
        {profileId !== null ? (
          <button
            type="button"
            class="cq-button cq-button-primary"
            aria-expanded={createOpen}
            ref={createToggle}
            onClick={() => setCreateOpen((open) => !open)}
          >
            {createOpen ? 'Cancel' : 'Create a party'}
          </button>
        ) : (
          <p class="cq-muted">Open My account to sign in before creating or joining a party.</p>
        )}
      </div>

      {createOpen && profileId !== null && (
        <PartyCreateForm
          region={region}
          busy={busy}
          onRefused={(text) => setActionProblem({ scope, text })}
          runAction={runAction}
          onPosted={() => {
            // The form goes away with its focused button; focus goes back to what opened it.
            setCreateOpen(false);
            createToggle.current?.focus();
          }}
        />
      )}

      {answer === null ? (
        <p class="cq-status" role="status">
          {listProblem !== null ? BOARD_FAILURE.message : 'Loading parties…'}
        </p>
      ) : answer.posts.length === 0 ? (
        <EmptyPanel icon={Users} heading="No open parties here yet.">
          <p>Choose another region or start your own.</p>
        </EmptyPanel>
      ) : (
        <ul class="cq-party-list">
          {answer.posts.map((post) => (
            <PartyCard
              key={post.id}
              post={post}
              clock={clock}
              viewerId={profileId}
              answerProfileId={answer.profile?.id ?? null}
              requests={answer.requests.filter((request) => request.post.id === post.id)}
              busy={busy}
              runAction={runAction}
              openChat={community.openChat}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
