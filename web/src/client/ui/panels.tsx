// The state panels every view shares: loading, failure (with an optional retry) and empty.
import type { ComponentChildren } from 'preact';
import type { LucideIcon } from 'lucide-preact';
import { TriangleAlert, LoaderCircle, RefreshCw } from 'lucide-preact';

export function LoadingPanel({ text = 'Loading your Arena data…' }: { text?: string }) {
  return (
    <div class="state-panel" role="status" aria-live="polite">
      <LoaderCircle class="spin" size={22} aria-hidden="true" />
      <p>{text}</p>
    </div>
  );
}

export interface ErrorPanelProps {
  heading?: string;
  message: string;
  onRetry?: () => void;
}

export function ErrorPanel({
  heading = 'Something could not load',
  message,
  onRetry,
}: ErrorPanelProps) {
  return (
    <div class="state-panel state-panel-error" role="alert">
      <TriangleAlert size={22} aria-hidden="true" />
      <h3>{heading}</h3>
      <p>{message}</p>
      {onRetry && (
        <button type="button" class="button button-secondary button-small" onClick={onRetry}>
          <RefreshCw size={14} aria-hidden="true" /> Try again
        </button>
      )}
    </div>
  );
}

export interface EmptyPanelProps {
  icon: LucideIcon;
  heading: string;
  children?: ComponentChildren;
}

export function EmptyPanel({ icon: Icon, heading, children }: EmptyPanelProps) {
  return (
    <div class="state-panel state-panel-empty">
      <Icon size={22} aria-hidden="true" />
      <h3>{heading}</h3>
      {children}
    </div>
  );
}
