// The last line of defence around a view: an error thrown while a view renders (or in one of
// its effects) replaces that view with a recoverable card instead of taking the whole workspace
// down. The sidebar, the header and every other view sit outside the boundary and keep working.
import { Component, Fragment } from 'preact';
import type { ComponentChildren } from 'preact';
import { ErrorPanel } from './panels';

// What a view says when it could not be shown: its own failure heading and sentence.
export interface ViewFailure {
  heading?: string;
  message: string;
}

export const VIEW_FAILURE: ViewFailure = {
  message: 'This view could not be shown. Please try again.',
};

export interface ViewBoundaryProps {
  failure?: ViewFailure;
  // Runs before the view is mounted again, so that a view can also ask for its data afresh.
  onRetry?: () => void;
  // A class for a frame around the card, for content that is positioned by its own frame.
  frame?: string;
  children: ComponentChildren;
}

interface ViewBoundaryState {
  failed: boolean;
  // Counts the mounts: a new value gives the view a fresh tree with no state carried over.
  attempt: number;
}

export class ViewBoundary extends Component<ViewBoundaryProps, ViewBoundaryState> {
  override state: ViewBoundaryState = { failed: false, attempt: 0 };

  static override getDerivedStateFromError(): Partial<ViewBoundaryState> {
    return { failed: true };
  }

  private readonly retry = (): void => {
    this.props.onRetry?.();
    this.setState((state) => ({ failed: false, attempt: state.attempt + 1 }));
  };

  override render() {
    const { failure = VIEW_FAILURE, frame, children } = this.props;
    if (this.state.failed) {
      const card = (
        <ErrorPanel
          {...(failure.heading !== undefined ? { heading: failure.heading } : {})}
          message={failure.message}
          onRetry={this.retry}
        />
      );
      return frame === undefined ? card : <div class={frame}>{card}</div>;
    }
    return <Fragment key={this.state.attempt}>{children}</Fragment>;
  }
}
