// The community account's state around the workspace. (Placeholder until the account is built.)
import type { ComponentChildren } from 'preact';

export function CommunityProvider({ children }: { children: ComponentChildren }) {
  return <>{children}</>;
}
