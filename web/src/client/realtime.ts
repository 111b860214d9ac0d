// The realtime messaging client is large and only the party chat needs it, so the workspace
// loads it on demand instead of shipping it inside the client script.
export type RealtimeModule = typeof import('ably');

let loading: Promise<RealtimeModule> | undefined;

export function loadRealtime(): Promise<RealtimeModule> {
  loading ??= import('ably').catch((error: unknown) => {
    // Forget a failed load so that a later attempt can try again.
    loading = undefined;
    throw error;
  });
  return loading;
}
