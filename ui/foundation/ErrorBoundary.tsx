import { Component, type ErrorInfo, type ReactNode } from 'react';

type Props = { area: string; children: ReactNode };
type State = { failed: boolean };

/** Keeps a failing area from blanking the whole kiosk screen. */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error(`[${this.props.area}]`, error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="vx-area-error">
        <p>Something went wrong here.</p>
        <button type="button" onClick={() => this.setState({ failed: false })}>
          Try again
        </button>
      </div>
    );
  }
}
