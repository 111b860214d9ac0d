// The signed-in account screen: password, e-mail and verification forms, the account buttons
// (reset e-mail, verification code, export, refresh, log out) and the account deletion.
import { useState } from 'preact/hooks';
import { errorText } from '../transport';
import { accountRequest, exportAccountData } from './accountApi';
import { AccountForm } from './AccountForm';
import type { CommunityApi } from './CommunityProvider';

export interface SignedInAccountProps {
  community: CommunityApi;
  profile: { id: string; handle: string };
  user: { email: string; emailVerified: boolean };
  busy: boolean;
  setBusy(busy: boolean): void;
  notice: string | null;
  setNotice(notice: string | null): void;
}

function passwordsMatch(fields: Record<string, string>): string | null {
  return fields['newPassword'] === fields['confirmation']
    ? null
    : 'The new passwords do not match.';
}

export function SignedInAccount({
  community,
  profile,
  user,
  busy,
  setBusy,
  notice,
  setNotice,
}: SignedInAccountProps) {
  const refresh = () => community.refresh();

  // Runs one account button: busy while it runs, its sentence on success, the failure's text
  // (or the button's own sentence) otherwise.
  const run = async (work: () => Promise<string>, failure?: string) => {
    setBusy(true);
    setNotice(null);
    try {
      setNotice(await work());
    } catch (error) {
      setNotice(failure ?? errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const logOut = async () => {
    setBusy(true);
    setNotice(null);
    try {
      await community.signOut();
    } catch (error) {
      setNotice(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const shown = notice ?? community.error;
  return (
    <section class="cq-workspace cq-account" aria-labelledby="cq-account-title">
      <header class="cq-account-head">
        <p class="cq-kicker">YOUR COMMUNITY ACCOUNT</p>
        <h2 id="cq-account-title">{profile.handle}</h2>
        <p class="cq-account-line">
          {user.email} · {user.emailVerified ? 'Email verified' : 'Email verification pending'}
        </p>
        <p class="cq-muted">
          Your community account is separate from the Riot profile you are viewing.
        </p>
        {shown !== null && (
          <p class="cq-notice" role="status">
            {shown}
          </p>
        )}
      </header>

      <div class="cq-account-grid">
        <AccountForm
          title="Change password"
          action="change-password"
          success="Password updated."
          check={passwordsMatch}
          onDone={refresh}
        >
          <label class="cq-field">
            <span>Current password</span>
            <input
              name="currentPassword"
              type="password"
              autocomplete="current-password"
              required
            />
          </label>
          <label class="cq-field">
            <span>New password</span>
            <input
              name="newPassword"
              type="password"
              minLength={8}
              autocomplete="new-password"
              required
            />
          </label>
          <label class="cq-field">
            <span>Repeat new password</span>
            <input
              name="confirmation"
              type="password"
              minLength={8}
              autocomplete="new-password"
              required
            />
          </label>
        </AccountForm>
        <AccountForm
          title="Change email"
          action="update-email"
          success="Follow the verification instructions sent to your email."
          onDone={refresh}
        >
          <label class="cq-field">
            <span>New email</span>
            <input name="email" type="email" autocomplete="email" required />
          </label>
        </AccountForm>
        {!user.emailVerified && (
          <AccountForm
            title="Verify your email"
            action="verify-email"
            success="Email verified."
            onDone={refresh}
          >
            <p class="cq-muted">
              Request a verification code below, then enter the six digits from your email.
            </p>
            <label class="cq-field">
              <span>Verification code</span>
              <input
                name="otp"
                inputMode="numeric"
                pattern="[0-9]{6}"
                minLength={6}
                maxLength={6}
                autocomplete="one-time-code"
                required
              />
            </label>
          </AccountForm>
        )}
      </div>

      <div class="cq-actions">
        <button
          type="button"
          class="cq-button"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await accountRequest('request-password-reset', { email: user.email });
              return 'Reset email requested. Check your inbox.';
            })
          }
        >
          Send password reset email
        </button>
        {!user.emailVerified && (
          <button
            type="button"
            class="cq-button"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                await accountRequest('send-verification');
                return 'Verification code requested. Enter the six digits from your inbox in Verify your email.';
              })
            }
          >
            Send verification code
          </button>
        )}
        <button
          type="button"
          class="cq-button"
          disabled={busy}
          onClick={() =>
            void run(
              async () =>
                `Saved ${await exportAccountData()} in your Downloads folder. This file contains your personal account data; keep it private.`,
              'Could not export your account data. Check your connection and Downloads folder access, then retry.',
            )
          }
        >
          Export my account data
        </button>
        <button type="button" class="cq-button" disabled={busy} onClick={() => void refresh()}>
          Refresh account
        </button>
        <button type="button" class="cq-button" disabled={busy} onClick={() => void logOut()}>
          Log out
        </button>
      </div>
      <p class="cq-muted cq-small">
        Export creates an unencrypted JSON file in your {__QB_SETTINGS__.platformName} Downloads
        folder only when you click the export button.
      </p>

      <DeletionPanel onDone={refresh} />
    </section>
  );
}

function DeletionPanel({ onDone }: { onDone(): Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  const submit = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    if (data.get('confirmation') !== 'DELETE') {
      setNotice('Type DELETE to confirm permanent account removal.');
      return;
    }
    setBusy(true);
    setNotice(null);
    try {
      await accountRequest('delete-account', { password: String(data.get('password') ?? '') });
      form.reset();
      await onDone();
    } catch (error) {
      setNotice(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="cq-panel cq-danger" aria-labelledby="cq-delete-title">
      <h3 id="cq-delete-title">Delete community account</h3>
      <p class="cq-muted">
        Permanently removes your login and associated Rizod Ideva data. This cannot be undone.
        Export anything you want to keep first.
      </p>
      {!open ? (
        <button type="button" class="cq-button cq-button-danger" onClick={() => setOpen(true)}>
          Review account deletion
        </button>
      ) : (
        <form class="cq-form" onSubmit={(event) => void submit(event)}>
          <label class="cq-field">
            <span>Current password</span>
            <input name="password" type="password" autocomplete="current-password" required />
          </label>
          <label class="cq-field">
            <span>Type DELETE to confirm</span>
            <input name="confirmation" autocomplete="off" required />
          </label>
          {notice !== null && (
            <p class="cq-notice" role="status">
              {notice}
            </p>
          )}
          <div class="cq-actions">
            <button type="submit" class="cq-button cq-button-danger" disabled={busy}>
              {busy ? 'Deleting…' : 'Permanently delete my account'}
            </button>
            <button
              type="button"
              class="cq-button"
              onClick={() => {
                setOpen(false);
                setNotice(null);
              }}
            >
              Cancel
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
