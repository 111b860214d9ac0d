// The Riot ID lookup dialog: it finds a profile on the service and hands it to the profile
// controller as the newly tracked profile. Failures stay inside the dialog.
import { LoaderCircle, Search, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TargetedEvent } from 'preact/compat';
import { isRecord } from '../../shared/isRecord';
import { useProfile } from '../profile/ProfileContext';
import type { TrackedPlayer } from '../profile/types';
import { desktopRequest, messageOr, responseProblemMessage } from '../transport';
import { trapTab, useFocusReturn } from './focusTrap';
import { DEFAULT_PLATFORM, LOOKUP_PLATFORMS } from './platforms';

const EMPTY_RIOT_ID = 'Enter a Riot ID, including its #tag.';
const NOT_FOUND = 'This Riot ID could not be found. Check its region and try again.';
const UNREACHABLE = 'Could not reach Quenbrastile. Check your connection and try again.';

export interface LookupDialogProps {
  open: boolean;
  onClose: () => void;
}

// The player of a successful lookup. A 2xx answer without a usable player is treated as a
// profile that could not be found rather than tracked half-formed.
function playerOf(body: unknown): TrackedPlayer | null {
  if (!isRecord(body) || !isRecord(body['player'])) return null;
  const player = body['player'];
  const named = ['puuid', 'gameName', 'tagLine', 'platform'].every(
    (key) => typeof player[key] === 'string',
  );
  return named ? (player as unknown as TrackedPlayer) : null;
}

// The dialog stays mounted while closed (it renders nothing then), so the typed Riot ID and the
// chosen region are still there when it opens again.
export function LookupDialog({ open, onClose }: LookupDialogProps) {
  const { track } = useProfile();
  const [riotId, setRiotId] = useState('');
  const [platform, setPlatform] = useState(DEFAULT_PLATFORM);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);

  const close = () => {
    setProblem(null);
    onClose();
  };
  // The latest close for the key listener, which is attached once per opening.
  const closeRef = useRef(close);
  closeRef.current = close;
  const busyRef = useRef(busy);
  busyRef.current = busy;

  // A lookup that tracked a profile removed the landing card that opened the dialog; focus then
  // goes to the content area, which now shows the profile.
  useFocusReturn(open, () => document.querySelector<HTMLElement>('.workspace-content'));
  useEffect(() => {
    if (!open) return undefined;
    // The field exists only after this render reaches the document; a zero-delay timer runs
    // after that, and after any focus change the opening click itself causes.
    const timer = window.setTimeout(() => fieldRef.current?.focus(), 0);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        // While a lookup is in flight the dialog's own buttons are disabled, and so is closing.
        if (!busyRef.current) {
          event.preventDefault();
          closeRef.current();
        }
        return;
      }
      if (dialogRef.current !== null) trapTab(event, dialogRef.current);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  if (!open) return null;

  const submit = async (event: TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy) return;
    const trimmed = riotId.trim();
    if (trimmed === '') {
      setProblem(EMPTY_RIOT_ID);
      return;
    }
    setBusy(true);
    setProblem(null);
    try {
      const response = await desktopRequest({
        method: 'POST',
        path: '/api/player/lookup',
        body: { riotId: trimmed, platform },
      });
      if (response.status < 200 || response.status > 299) {
        setProblem(responseProblemMessage(response, NOT_FOUND));
        return;
      }
      const player = playerOf(response.body);
      if (player === null) {
        setProblem(NOT_FOUND);
        return;
      }
      track(player);
      setRiotId('');
      close();
    } catch (error) {
      setProblem(messageOr(error, UNREACHABLE));
    } finally {
      setBusy(false);
    }
  };

  const onBackdropPress = (event: MouseEvent) => {
    if (event.target === event.currentTarget && !busy) close();
  };

  return (
    <div class="dialog-backdrop" onMouseDown={onBackdropPress}>
      <div
        ref={dialogRef}
        class="dialog lookup-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="lookup-title"
      >
        <div class="dialog-head">
          <div>
            <p class="eyebrow">Riot ID lookup</p>
            <h2 id="lookup-title">Track an Arena profile</h2>
          </div>
          <button
            type="button"
            class="icon-button"
            aria-label="Close Riot ID lookup"
            disabled={busy}
            onClick={close}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <p class="dialog-text">
          Choose the Riot platform where this account plays. Your community account is separate from
          the profile you track here.
        </p>
        <form class="lookup-form" onSubmit={submit} noValidate>
          <label class="field">
            <span class="field-label">Riot ID</span>
            <input
              ref={fieldRef}
              type="text"
              name="riotId"
              autocomplete="off"
              spellcheck={false}
              placeholder="GameName#TAG"
              value={riotId}
              disabled={busy}
              onInput={(event) => setRiotId(event.currentTarget.value)}
            />
          </label>
          <label class="field">
            <span class="field-label">Region</span>
            <select
              name="platform"
              value={platform}
              disabled={busy}
              onChange={(event) => setPlatform(event.currentTarget.value)}
            >
              {LOOKUP_PLATFORMS.map(({ value, label }) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <p class="form-problem" role="alert">
            {problem}
          </p>
          <div class="dialog-actions">
            <button type="button" class="button button-secondary" disabled={busy} onClick={close}>
              Cancel
            </button>
            <button type="submit" class="button button-primary" disabled={busy}>
              {busy ? (
                <>
                  <LoaderCircle class="spin" size={16} aria-hidden="true" /> Looking up…
                </>
              ) : (
                <>
                  <Search size={16} aria-hidden="true" /> Open profile
                </>
              )}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
