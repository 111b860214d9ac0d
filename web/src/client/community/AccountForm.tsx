// One management form of the signed-in account screen, with its own busy flag and notice.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { errorText } from '../transport';
import { accountRequest } from './accountApi';
import type { AccountAction } from './accountApi';

export interface AccountFormProps {
  title: string;
  action: Extract<AccountAction, 'change-password' | 'update-email' | 'verify-email'>;
  success: string;
  // Checks the collected fields; returns the sentence to show when they cannot be sent.
  check?: (fields: Record<string, string>) => string | null;
  onDone(): Promise<void>;
  children: ComponentChildren;
}

export function AccountForm({ title, action, success, check, onDone, children }: AccountFormProps) {
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  const submit = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    const fields: Record<string, string> = {};
    new FormData(form).forEach((value, key) => {
      if (typeof value === 'string') fields[key] = value;
    });
    const problem = check?.(fields) ?? null;
    // The repeated password only guards against a typo; the service never sees it.
    delete fields['confirmation'];
    if (problem !== null) {
      setNotice(problem);
      return;
    }
    setBusy(true);
    setNotice(null);
    try {
      await accountRequest(action, fields);
      form.reset();
      setNotice(success);
      await onDone();
    } catch (error) {
      setNotice(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const id = `cq-form-${action}`;
  return (
    <form class="cq-panel cq-form" aria-labelledby={id} onSubmit={(event) => void submit(event)}>
      <h3 id={id}>{title}</h3>
      {children}
      {notice !== null && (
        <p class="cq-notice" role="status">
          {notice}
        </p>
      )}
      <button type="submit" class="cq-button cq-button-primary" disabled={busy}>
        {busy ? 'Saving…' : title}
      </button>
    </form>
  );
}
