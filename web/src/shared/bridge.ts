// The only place where the pages reach the desktop shell's command channel. Every page script
// goes through `invoke`, so the shape of a call and the wording of a missing shell live here.

// The commands the pages may invoke; the native side declares the same list.
export type CommandName =
  | 'retry_connection'
  | 'open_website'
  | 'get_app_info'
  | 'get_update_status'
  | 'check_for_updates'
  | 'install_pending_update'
  | 'dismiss_update'
  | 'desktop_request'
  | 'desktop_action'
  | 'export_account_data';

export type CommandArgs = Record<string, unknown>;

interface ShellMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface ShellWindow {
  webkit?: { messageHandlers?: Record<string, ShellMessageHandler | undefined> };
}

// The name under which the shell registers its script message handler.
const HANDLER_NAME = 'quenbrastile';

export const SHELL_ABSENT_MESSAGE =
  'The Quenbrastile desktop shell is not available. Open this page in the desktop app.';

function shellHandler(): ShellMessageHandler | undefined {
  const handler = (window as ShellWindow).webkit?.messageHandlers?.[HANDLER_NAME];
  return typeof handler?.postMessage === 'function' ? handler : undefined;
}

// True when the page runs inside the desktop shell. Pages decide this once, when they start.
export function inShell(): boolean {
  return shellHandler() !== undefined;
}

// Invokes one command with its JSON argument object. Resolves with the command's result and
// rejects with the shell's rejection unchanged, or with an Error when there is no shell at all.
export async function invoke<T = unknown>(name: CommandName, args: CommandArgs = {}): Promise<T> {
  const handler = shellHandler();
  if (handler === undefined) {
    throw new Error(SHELL_ABSENT_MESSAGE);
  }
  return (await handler.postMessage({ command: name, args })) as T;
}
