// The signed-out account screen: sign in, create an account with an available Arena handle,
// or ask for a password reset link.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, openDesktopAction } from '../transport';
import { accountRequest, handleAvailable } from './accountApi';
import type { CommunityApi } from './CommunityProvider';
import { HandleChecker, handleHint } from './handleCheck';
import type { HandleAvailability } from './handleCheck';

export type AccountMode = 'sign-in' | 'sign-up' | 'reset';

const HEADINGS: Record<AccountMode, string> = {
  'sign-in': 'Welcome back.',
  'sign-up': 'Find your people.',
  reset: 'Reset your password.',
};

const SUBMIT_LABELS: Record<AccountMode, string> = {
  'sign-in': 'Sign in',
  'sign-up': 'Create account',
  reset: 'Send reset link',
};

// The buttons that switch to another mode, in this fixed order.
const MODE_BUTTONS: readonly [AccountMode, string][] = [
  ['sign-in', 'Back to sign in'],
  ['sign-up', 'Create account'],
  ['reset', 'Forgot password?'],
];

export interface SignedOutAccountProps {
  community: CommunityApi;
  mode: AccountMode;
  setMode(mode: AccountMode): void;
  busy: boolean;
  setBusy(busy: boolean): void;
  notice: string | null;
  setNotice(notice: string | null): void;
}

function field(form: HTMLFormElement, name: string): string {
  const value = new FormData(form).get(name);
  return typeof value === 'string' ? value : '';
}

export function SignedOutAccount({
  community,
  mode,
  setMode,
  busy,
  setBusy,
  notice,
  setNotice,
}: SignedOutAccountProps) {
  const [handle, setHandle] = useState('');
  const [availability, setAvailability] = useState<HandleAvailability | null>(null);
  const checker = useRef<HandleChecker | null>(null);
  if (checker.current === null)
    checker.current = new HandleChecker(handleAvailable, setAvailability);
  useEffect(() => () => checker.current?.dispose(), []);

  const handleReady =
    availability !== null && availability.name === handle && availability.available;

  const changeHandle = (value: string) => {
    setHandle(value);
    checker.current?.update(value);
  };

  const openLegal = (action: 'terms' | 'privacy') => {
    openDesktopAction(action).catch(() =>
      setNotice('The legal page could not be opened. Please reconnect and try again.'),
    );
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    if (mode === 'sign-up' && !handleReady) {
      setNotice('Choose an available Arena handle first.');
      return;
    }
    setBusy(true);
    setNotice(null);
    try {
      const email = field(form, 'email').trim();
      if (mode === 'reset') {
        await accountRequest('request-password-reset', { email });
        setNotice(
          'If this email belongs to an account, a reset link is on its way. Open the secure link in your browser.',
        );
      } else {
        const password = field(form, 'password');
        if (mode === 'sign-in') {
          await accountRequest('sign-in', { email, password });
        } else {
          const terms = form.elements.namedItem('terms');
          await accountRequest('sign-up', {
            email,
            password,
            handle,
            termsAccepted: terms instanceof HTMLInputElement && terms.checked,
          });
        }
        form.reset();
        changeHandle('');
        await community.refresh();
        if (mode === 'sign-up') {
          setMode('sign-in');
          setNotice(
            'Your account was created. If email verification is required, open the link in your inbox before signing in.',
          );
        }
      }
    } catch (error) {
      setNotice(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="cq-workspace cq-auth" aria-labelledby="cq-auth-title">
      <p class="cq-kicker">QUENBRASTILE ACCOUNT</p>
      <h2 id="cq-auth-title">{HEADINGS[mode]}</h2>
      <p class="cq-muted">
        Sign in for parties and private chat. Tracking a Riot profile does not require a community
        account.
      </p>
      {community.error !== null && (
        <p class="cq-notice">
          {community.error}{' '}
          <button type="button" class="cq-button" onClick={() => void community.refresh()}>
            Retry account connection
          </button>
        </p>
      )}
      <form class="cq-panel cq-form" onSubmit={(event) => void submit(event)}>
        {mode === 'sign-up' && (
          <div class="cq-field">
            <label for="cq-handle">Arena handle</label>
            <input
              id="cq-handle"
              name="handle"
              value={handle}
              onInput={(event) => changeHandle(event.currentTarget.value)}
              minLength={3}
              maxLength={24}
              pattern="[A-Za-z0-9_]{3,24}"
              autocomplete="nickname"
              aria-describedby="cq-handle-hint"
              required
            />
            <small id="cq-handle-hint" class="cq-hint" aria-live="polite">
              {handleHint(handle, availability)}
            </small>
          </div>
        )}
        <label class="cq-field">
          <span>Email</span>
          <input name="email" type="email" autocomplete="email" required />
        </label>
        {mode !== 'reset' && (
          <label class="cq-field">
            <span>Password</span>
            <input
              name="password"
              type="password"
              minLength={8}
              autocomplete={mode === 'sign-in' ? 'current-password' : 'new-password'}
              required
            />
          </label>
        )}
        {mode === 'sign-up' && (
          <div class="cq-check">
            <input id="cq-terms" name="terms" type="checkbox" required />
            <label for="cq-terms">I agree to the</label>{' '}
            <button type="button" class="cq-link" onClick={() => openLegal('terms')}>
              Terms
            </button>{' '}
            and{' '}
            <button type="button" class="cq-link" onClick={() => openLegal('privacy')}>
              Privacy Notice
            </button>
            .
          </div>
        )}
        {notice !== null && (
          <p class="cq-notice" role="status">
            {notice}
          </p>
        )}
        <button
          type="submit"
          class="cq-button cq-button-primary"
          disabled={busy || (mode === 'sign-up' && !handleReady)}
        >
          {busy ? 'Please wait…' : SUBMIT_LABELS[mode]}
        </button>
      </form>
      <div class="cq-mode-row">
        {MODE_BUTTONS.filter(([target]) => target !== mode).map(([target, label]) => (
          <button
            key={target}
            type="button"
            class="cq-button cq-button-quiet"
            disabled={busy}
            onClick={() => {
              setMode(target);
              setNotice(null);
            }}
          >
            {label}
          </button>
        ))}
      </div>
    </section>
  );
}
