// The only place where the pages reach the desktop shell's command channel.
//
// In-shell flag: the shell marks the page by setting the attribute data-quenbrastile-shell="1"
// on the <html> element. Its relay is a user script in an isolated script world that runs at
// document start; a global variable set there would stay invisible to the page's own scripts,
// but an attribute on the shared document is seen by both. A relay that answers the cancelable
// "quenbrastile:probe" event by cancelling it is accepted as well.
//
// A call travels as DOM events on the window, each detail a JSON text (an object detail would
// not cross between the two script worlds):
//   page to relay, "quenbrastile:invoke": {"id": number, "cmd": string, "args": object}
//   relay to page, "quenbrastile:reply":  {"id", "ok": true, "value"} or {"id", "ok": false, "error": string}
// The relay never parses these texts: it reads the id from the start of the invoke text (so the
// id is written first) and hands the rest to the shell as the page wrote it, and it puts the id
// in front of the shell's answer. The reply is parsed once, here, and the value goes to the
// caller as it comes out of that parse.
// A command that fails rejects with its one sentence as a plain string, never an Error, so the
// pages' own fallback sentences apply unless a caller wraps it deliberately.
import type { CommandArguments, CommandName, InvokeArguments } from './commands';

export const SHELL_ATTRIBUTE = 'data-quenbrastile-shell';
export const INVOKE_EVENT = 'quenbrastile:invoke';
export const REPLY_EVENT = 'quenbrastile:reply';
export const PROBE_EVENT = 'quenbrastile:probe';

export const SHELL_ABSENT_MESSAGE =
  'The Quenbrastile desktop shell is not available. Open this page in the desktop app.';
export const UNREADABLE_REPLY_MESSAGE = 'Quenbrastile returned an answer the page cannot read.';
export const UNSENDABLE_ARGUMENTS_MESSAGE = 'The page could not send that request to Quenbrastile.';

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (reason: string) => void;
}

// Calls waiting for their reply, by id. A call whose reply never comes stays here and its
// promise stays pending; nothing else on the page waits for it.
const pending = new Map<number, PendingCall>();
let nextId = 1;
let listening = false;

type Reply = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: string };

// The relay writes the id first. A reply that names a call this page is not waiting for (one
// meant for another listener) is recognised by its first bytes and never parsed, so a large
// answer is parsed once, by the one who asked for it.
const REPLY_HEAD = /^\{"id":(0|[1-9][0-9]{0,15}),/;

function readReply(detail: unknown): Reply | undefined {
  if (typeof detail !== 'string') return undefined;
  const head = REPLY_HEAD.exec(detail);
  if (head !== null && !pending.has(Number(head[1]))) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(detail);
  } catch {
    return undefined;
  }
  if (typeof parsed !== 'object' || parsed === null) return undefined;
  const record = parsed as Record<string, unknown>;
  const id = record['id'];
  if (typeof id !== 'number' || !Number.isInteger(id)) return undefined;
  if (record['ok'] === true) return { id, ok: true, value: record['value'] ?? null };
  // Any other answer for a known id settles the call as a failure, so it cannot hang.
  const error = record['error'];
  return { id, ok: false, error: typeof error === 'string' ? error : UNREADABLE_REPLY_MESSAGE };
}

function onReply(event: Event): void {
  const reply = readReply((event as CustomEvent<unknown>).detail);
  if (reply === undefined) return;
  const call = pending.get(reply.id);
  if (call === undefined) return;
  pending.delete(reply.id);
  if (reply.ok) call.resolve(reply.value);
  else call.reject(reply.error);
}

// The page's answer to "am I in the shell?", decided at the first question. The relay marks the
// document before any page script runs and a page never moves between the shell and a plain
// browser, so asking again could only cost a probe event per request, or let a page script that
// happens to cancel probe events change the answer halfway through the page's life.
let shellDecision: boolean | undefined;

function decideInShell(): boolean {
  if (document.documentElement.getAttribute(SHELL_ATTRIBUTE) === '1') return true;
  return !window.dispatchEvent(new CustomEvent(PROBE_EVENT, { cancelable: true }));
}

// True when the page runs inside the desktop shell. Once a shell has answered, that holds for
// the rest of the page load and no further probe is sent. "No shell" is not remembered: outside
// the shell there is no traffic worth saving, and a relay that was not listening yet (a page
// opened by a test harness that installs its stand-in relay after load) is still found.
export function inShell(): boolean {
  if (shellDecision !== true) shellDecision = decideInShell();
  return shellDecision;
}

// Makes the next `inShell` decide afresh, as a new page load would. Only page tests need it:
// they install and remove a fake shell between cases within one page.
export function forgetShellDecision(): void {
  shellDecision = undefined;
}

// Invokes one command. Resolves with the command's JSON result; rejects with one string: the
// shell's sentence, or the page's own when there is no shell or the call cannot be sent.
export function invoke<Name extends CommandName>(
  cmd: Name,
  ...rest: InvokeArguments<Name>
): Promise<unknown> {
  if (!inShell()) return Promise.reject(SHELL_ABSENT_MESSAGE);
  const args: CommandArguments[Name] | Record<string, never> = rest[0] ?? {};
  const id = nextId++;
  let detail: string;
  try {
    detail = JSON.stringify({ id, cmd, args });
  } catch {
    return Promise.reject(UNSENDABLE_ARGUMENTS_MESSAGE);
  }
  if (!listening) {
    window.addEventListener(REPLY_EVENT, onReply);
    listening = true;
  }
  return new Promise<unknown>((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent(INVOKE_EVENT, { detail }));
  });
}
