// The account requests of the My account screen and the provider, all through the relay.
import { invoke } from '../../shared/bridge';
import { apiJson } from '../transport';
import { readSession } from './types';
import type { SessionRecord } from './types';

const AUTH = '/api/desktop/v2/auth/';

export type AccountAction =
  | 'sign-in'
  | 'sign-up'
  | 'sign-out'
  | 'request-password-reset'
  | 'change-password'
  | 'update-email'
  | 'send-verification'
  | 'verify-email'
  | 'delete-account';

export async function readSessionRecord(): Promise<SessionRecord> {
  return readSession(await apiJson(`${AUTH}session`));
}

export function accountRequest(action: AccountAction, body: object = {}): Promise<unknown> {
  return apiJson(`${AUTH}${action}`, 'POST', body);
}

// True when the service says the handle is free. The query carries the lower-cased handle,
// because handles are unique regardless of case.
export async function handleAvailable(handle: string): Promise<boolean> {
  const body = await apiJson(
    `/api/community/handle?handle=${encodeURIComponent(handle.toLowerCase())}`,
  );
  return (
    typeof body === 'object' &&
    body !== null &&
    (body as Record<string, unknown>)['available'] === true
  );
}

// Saves the account's data in the Downloads folder; resolves with the file's name.
export async function exportAccountData(): Promise<string> {
  const name = await invoke('export_account_data');
  // The screen shows its own sentence for any failure, so this text is never displayed.
  if (typeof name !== 'string') throw new TypeError('The export answered without a file name.');
  return name;
}
