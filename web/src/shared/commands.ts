// The ten commands the pages may invoke and the argument object each one takes. The native
// command surface declares the same list; a test compares the two so that neither side can
// gain or lose a command, or rename an argument key, on its own.

// The service request a workspace page hands to the native relay. The native side validates it
// again; the page only promises the shape.
export type DesktopMethod = 'GET' | 'POST' | 'DELETE';

export interface DesktopRequest {
  method: DesktopMethod;
  path: string;
  // Present only when the caller supplies one.
  body?: unknown;
}

export const DESKTOP_ACTIONS = ['updates', 'about', 'website', 'privacy', 'terms', 'help'] as const;

export type DesktopAction = (typeof DESKTOP_ACTIONS)[number];

export const DESKTOP_METHODS: readonly DesktopMethod[] = ['GET', 'POST', 'DELETE'];

// A command that takes no arguments is sent the empty object.
export type NoArguments = Record<string, never>;

export interface CommandArguments {
  retry_connection: NoArguments;
  open_website: NoArguments;
  get_app_info: NoArguments;
  get_update_status: NoArguments;
  check_for_updates: NoArguments;
  install_pending_update: NoArguments;
  dismiss_update: NoArguments;
  desktop_request: { request: DesktopRequest };
  desktop_action: { action: DesktopAction };
  export_account_data: NoArguments;
}

export type CommandName = keyof CommandArguments;

// One call as it crosses the bridge: the closed union of every command with its own arguments.
export type Command = {
  [Name in CommandName]: { cmd: Name; args: CommandArguments[Name] };
}[CommandName];

// The argument list of `invoke` for one command: nothing for a command without arguments,
// otherwise exactly its argument object.
export type InvokeArguments<Name extends CommandName> = CommandArguments[Name] extends NoArguments
  ? []
  : [args: CommandArguments[Name]];

// The argument keys of each command, for the comparison with the native list. The mapped type
// makes the compiler insist on an entry for every command.
export const COMMAND_ARGUMENT_KEYS: {
  readonly [Name in CommandName]: CommandArguments[Name] extends NoArguments
    ? readonly []
    : readonly (keyof CommandArguments[Name] & string)[];
} = {
  retry_connection: [],
  open_website: [],
  get_app_info: [],
  get_update_status: [],
  check_for_updates: [],
  install_pending_update: [],
  dismiss_update: [],
  desktop_request: ['request'],
  desktop_action: ['action'],
  export_account_data: [],
};

export const COMMAND_NAMES = Object.keys(COMMAND_ARGUMENT_KEYS) as readonly CommandName[];
