// A stand-in for the desktop shell's relay, for page tests. It speaks the same protocol as the
// real relay: it marks the document as running in the shell, reads every invoke event's JSON
// text (refusing, as the relay does, one whose id is not written first), records the call, runs
// the scripted handler and answers with a reply event later, never during the invoke itself. Values travel through JSON text as they do in the shell, so a test
// cannot hand the page something the shell could never send.
import { INVOKE_EVENT, REPLY_EVENT, SHELL_ATTRIBUTE, forgetShellDecision } from '../bridge';
import type { CommandArguments, CommandName } from '../commands';
import { PAGE_EVENT } from '../event';

// Returns the command's result (or a promise of it). Throwing or rejecting answers the call
// with a failure: a string is sent as it is, an Error as its message.
export type FakeHandler<Name extends CommandName = CommandName> = (
  args: CommandArguments[Name],
) => unknown;

export type FakeHandlers = { [Name in CommandName]?: FakeHandler<Name> };

export interface FakeCall {
  cmd: string;
  args: unknown;
}

export interface FakeBridge {
  // Every call in the order the page made it, including calls that have no handler.
  readonly calls: readonly FakeCall[];
  // The argument objects of one command's calls, in order.
  argsOf<Name extends CommandName>(cmd: Name): CommandArguments[Name][];
  // Replaces (or adds) the handler of one command for the calls that follow.
  handle<Name extends CommandName>(cmd: Name, handler: FakeHandler<Name>): void;
  // Sends a native event to the page, as the shell does with "update-status".
  emit(event: string, payload: unknown): void;
  // Lets every answer that is ready reach the page and the page's reactions to it run. Answers
  // whose handler is still waiting (a held promise) stay outstanding.
  settle(): Promise<void>;
  // Removes the relay and the in-shell mark; answers still outstanding are never delivered.
  uninstall(): void;
}

// The sentence the shell would use for a command nobody handles.
export function unhandledMessage(cmd: string): string {
  return `The fake bridge has no handler for ${cmd}.`;
}

// A promise the test settles itself, for holding a command in flight.
export interface Held<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: string) => void;
}

export function held<T = unknown>(): Held<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: string) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Captured when this module loads, so that fake timers installed later by a test do not stop
// `settle` from reaching the end of the current round of promise reactions.
const realSetImmediate = (globalThis as { setImmediate?: (callback: () => void) => unknown })
  .setImmediate;

function nextTurn(): Promise<void> {
  if (realSetImmediate !== undefined) {
    return new Promise((resolve) => {
      realSetImmediate(resolve);
    });
  }
  let chain = Promise.resolve();
  for (let turn = 0; turn < 50; turn += 1) chain = chain.then(() => undefined);
  return chain;
}

function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

let current: FakeBridge | undefined;

// Removes the fake bridge of the previous test, if any. The test setup calls it after every test
// so that no test inherits the in-shell mark.
export function uninstallFakeBridge(): void {
  current?.uninstall();
}

export function installFakeBridge(handlers: FakeHandlers = {}): FakeBridge {
  current?.uninstall();
  const scripted: Partial<Record<CommandName, (args: unknown) => unknown>> = {
    ...(handlers as Record<CommandName, (args: unknown) => unknown>),
  };
  const calls: FakeCall[] = [];
  let outstanding = 0;
  let installed = true;

  const reply = (answer: object): void => {
    if (installed) {
      window.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(answer) }));
    }
  };

  const onInvoke = (event: Event): void => {
    const detail: unknown = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== 'string') {
      throw new Error('An invoke event must carry JSON text.');
    }
    // The real relay reads the id from the text's start without parsing it, and drops any
    // invoke whose text does not begin that way.
    if (!/^\{"id":(0|[1-9][0-9]{0,15}),/.test(detail)) {
      throw new Error('An invoke event must begin with its id.');
    }
    const { id, cmd, args } = JSON.parse(detail) as { id: number; cmd: string; args: unknown };
    calls.push({ cmd, args });
    const handler = scripted[cmd as CommandName];
    outstanding += 1;
    // The handler runs after the invoke event has returned, as the native side does.
    Promise.resolve()
      .then(() => {
        if (handler === undefined) throw unhandledMessage(cmd);
        return handler(args);
      })
      .then(
        (value: unknown) => reply({ id, ok: true, value: value ?? null }),
        (reason: unknown) => reply({ id, ok: false, error: failureText(reason) }),
      )
      .finally(() => {
        outstanding -= 1;
      });
  };

  document.documentElement.setAttribute(SHELL_ATTRIBUTE, '1');
  forgetShellDecision();
  window.addEventListener(INVOKE_EVENT, onInvoke);

  const bridge: FakeBridge = {
    calls,
    argsOf<Name extends CommandName>(cmd: Name) {
      return calls
        .filter((call) => call.cmd === cmd)
        .map((call) => call.args) as CommandArguments[Name][];
    },
    handle(cmd, handler) {
      scripted[cmd] = handler as (args: unknown) => unknown;
    },
    emit(event, payload) {
      window.dispatchEvent(
        new CustomEvent(PAGE_EVENT, { detail: JSON.stringify({ event, payload }) }),
      );
    },
    async settle() {
      // Each turn lets the ready answers out and the page react; a reaction may invoke again,
      // so keep turning while that changes the number of outstanding calls.
      let before: number;
      let count: number;
      do {
        before = outstanding;
        count = calls.length;
        await nextTurn();
      } while (outstanding !== before || calls.length !== count);
    },
    uninstall() {
      if (!installed) return;
      installed = false;
      window.removeEventListener(INVOKE_EVENT, onInvoke);
      document.documentElement.removeAttribute(SHELL_ATTRIBUTE);
      forgetShellDecision();
      if (current === bridge) current = undefined;
    },
  };
  current = bridge;
  return bridge;
}
