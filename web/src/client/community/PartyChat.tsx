import type { RealtimeModule } from '../realtime';

// Placeholder until the party chat is built. The realtime client is handed in so that it stays
// out of the workspace script until a chat connects.
export function PartyChat({ loadRealtime }: { loadRealtime: () => Promise<RealtimeModule> }) {
  void loadRealtime;
  return null;
}
