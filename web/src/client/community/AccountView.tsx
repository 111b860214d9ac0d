// My account (route "account"): the sign-in, sign-up and reset forms while signed out, the
// account's management while signed in.
import { useState } from 'preact/hooks';
import { useCommunity } from './CommunityProvider';
import { SignedInAccount } from './SignedInAccount';
import { SignedOutAccount } from './SignedOutAccount';
import type { AccountMode } from './SignedOutAccount';
import './community.css';
import './account.css';

export function AccountView() {
  const community = useCommunity();
  // The view's state outlives the switch between the two screens, so that a message written
  // just before the session changed (a failed sign-out, a created account) stays readable.
  const [mode, setMode] = useState<AccountMode>('sign-in');
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  const session = community.session;
  if (session?.signedIn && session.profile !== undefined) {
    return (
      <SignedInAccount
        community={community}
        profile={session.profile}
        user={session.user ?? { email: '', emailVerified: false }}
        busy={busy}
        setBusy={setBusy}
        notice={notice}
        setNotice={setNotice}
      />
    );
  }
  return (
    <SignedOutAccount
      community={community}
      mode={mode}
      setMode={setMode}
      busy={busy}
      setBusy={setBusy}
      notice={notice}
      setNotice={setNotice}
    />
  );
}
