// The workspace's only road to the service: every request goes through the desktop shell's
// `desktop_request` command, and every shell action through `desktop_action`. This module turns
// the bridge's answers into typed responses and its failures into the sentences the views show.
import { inShell, invoke } from '../shared/bridge';
import { isRecord } from '../shared/isRecord';
import type { DesktopAction, DesktopMethod, DesktopRequest } from '../shared/commands';

export type { DesktopAction, DesktopMethod, DesktopRequest };

export interface DesktopResponse {
  status: number;
  body: unknown;
}

export type DesktopTransportErrorKind = 'bridge-unavailable' | 'malformed-response' | 'network';

export class DesktopTransportError extends Error {
  readonly kind: DesktopTransportErrorKind;

  constructor(kind: DesktopTransportErrorKind, message: string) {
    super(message);
    this.name = 'DesktopTransportError';
    this.kind = kind;
  }
}

// Thrown by `apiJson` for a response outside 2xx; `status` is that response's status.
export class ApiStatusError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiStatusError';
    this.status = status;
  }
}

export interface ApiIssue {
  field: string;
  message: string;
}

export interface ApiProblem {
  code: string;
  message: string;
  issues?: ApiIssue[];
  retryAfterSeconds?: number;
}

const INVALID_PATH = 'The desktop request path is invalid.';
const REQUEST_BRIDGE_UNAVAILABLE = `The Quenbrastile desktop bridge is unavailable. Open this screen in the ${__QB_SETTINGS__.platformName} app.`;
const UNEXPECTED_RESPONSE =
  'Quenbrastile returned an unexpected desktop response. Please try again.';
const REQUEST_FAILED =
  'Quenbrastile could not reach the service. Check your connection and try again.';
const REQUEST_INCOMPLETE = 'The request could not be completed. Please try again.';
const ACTION_BRIDGE_UNAVAILABLE =
  'This action is available from the installed Quenbrastile desktop app.';
const ACTION_FAILED = 'Quenbrastile could not open that action. Please try again.';
const GENERIC_FAILURE = 'Please try again.';

function isDesktopResponse(value: unknown): value is DesktopResponse {
  if (!isRecord(value) || !('body' in value)) return false;
  const status = value['status'];
  return typeof status === 'number' && Number.isInteger(status) && status >= 100 && status <= 599;
}

// A path the page would never send on purpose: outside the service API, or carrying a fragment
// or a backslash that a URL parser could read differently from the native relay.
function isRequestPath(path: string): boolean {
  return path.startsWith('/api/') && !path.includes('#') && !path.includes('\\');
}

// One exchange with the service through the shell. The status is returned as data: callers
// decide what each status means.
export async function desktopRequest(request: DesktopRequest): Promise<DesktopResponse> {
  if (!isRequestPath(request.path)) {
    throw new DesktopTransportError('malformed-response', INVALID_PATH);
  }
  if (!inShell()) {
    throw new DesktopTransportError('bridge-unavailable', REQUEST_BRIDGE_UNAVAILABLE);
  }
  let result: unknown;
  try {
    result = await invoke('desktop_request', { request });
  } catch {
    // The native wording is not shown: whatever went wrong, the user can only try again.
    throw new DesktopTransportError('network', REQUEST_FAILED);
  }
  if (!isDesktopResponse(result)) {
    throw new DesktopTransportError('malformed-response', UNEXPECTED_RESPONSE);
  }
  return result;
}

// The service's error envelope in a response body, or null when the body carries none.
export function readApiProblem(body: unknown): ApiProblem | null {
  if (!isRecord(body) || !isRecord(body['error'])) return null;
  const error = body['error'];
  const code = error['code'];
  const message = error['message'];
  if (typeof code !== 'string' || typeof message !== 'string') return null;
  const problem: ApiProblem = { code, message };
  const issues = Array.isArray(error['issues'])
    ? error['issues'].flatMap((issue: unknown): ApiIssue[] =>
        isRecord(issue) &&
        typeof issue['field'] === 'string' &&
        typeof issue['message'] === 'string'
          ? [{ field: issue['field'], message: issue['message'] }]
          : [],
      )
    : [];
  if (issues.length > 0) problem.issues = issues;
  const retryAfter = error['retryAfterSeconds'];
  if (typeof retryAfter === 'number') problem.retryAfterSeconds = retryAfter;
  return problem;
}

// The envelope's message in a bare body, or the caller's sentence when there is none.
export function problemMessage(body: unknown, fallback: string): string {
  return readApiProblem(body)?.message ?? fallback;
}

// The envelope's message in a response, or the caller's sentence when there is none.
export function responseProblemMessage(response: DesktopResponse, fallback: string): string {
  return problemMessage(response.body, fallback);
}

// A service call whose 2xx body is the answer; any other status becomes an `ApiStatusError`.
export async function apiJson(
  path: string,
  method: DesktopMethod = 'GET',
  body?: unknown,
): Promise<unknown> {
  const request: DesktopRequest = { path, method };
  if (body !== undefined) request.body = body;
  const response = await desktopRequest(request);
  if (response.status < 200 || response.status >= 300) {
    throw new ApiStatusError(problemMessage(response.body, REQUEST_INCOMPLETE), response.status);
  }
  return response.body;
}

// Asks the shell to open a window or a website page.
export async function openDesktopAction(action: DesktopAction): Promise<void> {
  if (!inShell()) {
    throw new DesktopTransportError('bridge-unavailable', ACTION_BRIDGE_UNAVAILABLE);
  }
  try {
    await invoke('desktop_action', { action });
  } catch {
    throw new DesktopTransportError('network', ACTION_FAILED);
  }
}

// The text of a failure for screens that show whatever an Error says, even an empty message.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : GENERIC_FAILURE;
}

// The Error's message when it has one worth showing, otherwise the caller's own sentence.
export function messageOr(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() !== '' ? error.message : fallback;
}

// True when a failure means the signed-in account can no longer see the resource.
export function isAccessLost(error: unknown): boolean {
  if (!isRecord(error) || !('status' in error)) return false;
  const raw = error['status'];
  const status = typeof raw === 'number' || typeof raw === 'string' ? Number(raw) : Number.NaN;
  return status === 401 || status === 403 || status === 404;
}
