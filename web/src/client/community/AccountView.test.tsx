import { fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountView } from './AccountView';
import { CommunityProvider, useCommunity } from './CommunityProvider';
import { installFakeService, ok, problem } from './testService';
import type { FakeService } from './testService';

const SESSION = 'GET /api/desktop/v2/auth/session';
const signedIn = (verified = false) =>
  ok({
    signedIn: true,
    profile: { id: 'profile000000000000001', handle: 'Alice_1' },
    user: { email: 'alice@example.test', emailVerified: verified },
  });

function renderAccount() {
  return render(
    <CommunityProvider>
      <AccountView />
    </CommunityProvider>,
  );
}

async function settle(service: FakeService) {
  await service.settle();
}

function type(label: string, value: string, scope: HTMLElement = document.body) {
  fireEvent.input(within(scope).getByLabelText(label), { target: { value } });
}

describe('useCommunity', () => {
  it('refuses to work outside the provider', () => {
    const Probe = () => {
      useCommunity();
      return null;
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('CommunityProvider is required.');
  });
});

describe('AccountView signed out', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('creates an account once the handle is known to be available', async () => {
    let session = ok({ signedIn: false });
    const service = installFakeService({
      [SESSION]: () => session,
      'GET /api/community/handle?handle=new_one': ok({ available: true }),
      'POST /api/desktop/v2/auth/sign-up': () => {
        session = signedIn();
        return ok({ signedIn: true });
      },
    });
    renderAccount();
    await settle(service);
    expect(screen.getByRole('heading', { name: 'Welcome back.' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Create account' }));
    expect(screen.getByRole('heading', { name: 'Find your people.' })).toBeTruthy();
    // The form's submit button comes before the mode button of the same name.
    const submit = () =>
      screen.getAllByRole('button', { name: 'Create account' })[0] as HTMLElement;
    type('Arena handle', 'New_One');
    expect(screen.getByText('Checking availability…')).toBeTruthy();
    expect((submit() as HTMLButtonElement).disabled).toBe(true);

    await vi.advanceTimersByTimeAsync(350);
    await settle(service);
    expect(screen.getByText('Available')).toBeTruthy();

    type('Email', '  alice@example.test ');
    type('Password', 'correct horse');
    fireEvent.click(screen.getByLabelText('I agree to the'));
    fireEvent.click(submit());
    await settle(service);

    expect(service.sent().find((r) => r.key === 'POST /api/desktop/v2/auth/sign-up')?.body).toEqual(
      {
        email: 'alice@example.test',
        password: 'correct horse',
        handle: 'New_One',
        termsAccepted: true,
      },
    );
    expect(screen.getByRole('heading', { name: 'Alice_1' })).toBeTruthy();
  });

  it('keeps sign-up disabled for a handle the service has not confirmed', async () => {
    const service = installFakeService({
      [SESSION]: ok({ signedIn: false }),
      'GET /api/community/handle?handle=abc': ok({ available: true }),
    });
    renderAccount();
    await settle(service);
    fireEvent.click(screen.getByRole('button', { name: 'Create account' }));
    type('Arena handle', 'abc');
    await vi.advanceTimersByTimeAsync(350);
    await settle(service);
    type('Arena handle', 'abcd');
    expect(screen.getByText('Checking availability…')).toBeTruthy();
    type('Arena handle', 'ab-c');
    await vi.advanceTimersByTimeAsync(1000);
    await settle(service);
    const submit = screen.getAllByRole('button', {
      name: 'Create account',
    })[0] as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect(service.sent().filter((r) => r.key.includes('handle'))).toHaveLength(1);
  });

  it('shows the connection error with a retry, and the service message of a failed sign-in', async () => {
    let sessionAnswer = problem(503, 'DOWN', 'The account service is resting.');
    const service = installFakeService({
      [SESSION]: () => sessionAnswer,
      'POST /api/desktop/v2/auth/sign-in': problem(
        401,
        'INVALID_CREDENTIALS',
        'The email or password is incorrect.',
      ),
    });
    renderAccount();
    await settle(service);
    expect(screen.getByText(/The account service is resting\./)).toBeTruthy();
    sessionAnswer = ok({ signedIn: false });
    fireEvent.click(screen.getByRole('button', { name: 'Retry account connection' }));
    await settle(service);
    expect(screen.queryByText(/resting/)).toBeNull();

    type('Email', 'alice@example.test');
    type('Password', 'wrong password');
    fireEvent.submit(
      screen.getByRole('button', { name: 'Sign in' }).closest('form') as HTMLFormElement,
    );
    await settle(service);
    expect(screen.getByRole('status').textContent).toBe('The email or password is incorrect.');
  });
});

describe('AccountView signed in', () => {
  it('refuses different new passwords without sending anything', async () => {
    const service = installFakeService({ [SESSION]: signedIn() });
    renderAccount();
    await settle(service);
    const form = screen.getByRole('form', { name: 'Change password' });
    type('Current password', 'old password', form);
    type('New password', 'new password 1', form);
    type('Repeat new password', 'new password 2', form);
    fireEvent.submit(form);
    await settle(service);
    expect(within(form).getByRole('status').textContent).toBe('The new passwords do not match.');
    expect(service.sent().map((r) => r.key)).toEqual([SESSION]);
  });

  it('sends a password change without the repeated password', async () => {
    const service = installFakeService({
      [SESSION]: signedIn(),
      'POST /api/desktop/v2/auth/change-password': ok({ success: true }),
    });
    renderAccount();
    await settle(service);
    const form = screen.getByRole('form', { name: 'Change password' });
    type('Current password', 'old password', form);
    type('New password', 'new password 1', form);
    type('Repeat new password', 'new password 1', form);
    fireEvent.submit(form);
    await settle(service);
    expect(service.sent().find((r) => r.key.endsWith('change-password'))?.body).toEqual({
      currentPassword: 'old password',
      newPassword: 'new password 1',
    });
    expect(within(form).getByRole('status').textContent).toBe('Password updated.');
  });

  it.each(['delete', 'DELETE '])('refuses account deletion confirmed as %j', async (typed) => {
    const service = installFakeService({ [SESSION]: signedIn() });
    renderAccount();
    await settle(service);
    fireEvent.click(screen.getByRole('button', { name: 'Review account deletion' }));
    const panel = screen.getByRole('region', { name: 'Delete community account' });
    type('Current password', 'correct horse', panel);
    type('Type DELETE to confirm', typed, panel);
    fireEvent.click(screen.getByRole('button', { name: 'Permanently delete my account' }));
    await settle(service);
    expect(screen.getByText('Type DELETE to confirm permanent account removal.')).toBeTruthy();
    expect(service.sent().map((r) => r.key)).toEqual([SESSION]);
  });

  it('shows the saved export file name verbatim, and its own sentence on failure', async () => {
    let exportAnswer: () => unknown = () => 'Quenbrastile-account-1765780000123.json';
    const service = installFakeService(
      { [SESSION]: signedIn(true) },
      { export_account_data: () => exportAnswer() },
    );
    renderAccount();
    await settle(service);
    expect(screen.queryByRole('button', { name: 'Send verification code' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Export my account data' }));
    await settle(service);
    expect(screen.getByRole('status').textContent).toBe(
      'Saved Quenbrastile-account-1765780000123.json in your Downloads folder. This file contains your personal account data; keep it private.',
    );
    exportAnswer = () => {
      throw 'Your Windows Downloads folder is unavailable.';
    };
    fireEvent.click(screen.getByRole('button', { name: 'Export my account data' }));
    await settle(service);
    expect(screen.getByRole('status').textContent).toBe(
      'Could not export your account data. Check your connection and Downloads folder access, then retry.',
    );
  });

  it('signs out at once and warns when the service could not confirm the revocation', async () => {
    const service = installFakeService({
      [SESSION]: signedIn(),
      'POST /api/desktop/v2/auth/sign-out': ok({ success: true, remoteRevocationConfirmed: false }),
    });
    renderAccount();
    await settle(service);
    fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
    expect(screen.getByRole('heading', { name: 'Welcome back.' })).toBeTruthy();
    await settle(service);
    expect(
      screen.getByText(
        /Signed out on this device\. The service could not confirm remote session revocation/,
      ),
    ).toBeTruthy();
  });
});
