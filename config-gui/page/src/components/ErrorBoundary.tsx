// Replaces a part of the page whose rendering failed by an explanation and a button that
// renders it again.

import { Component, type ReactNode } from "react";
import { Tooltip } from "./Tooltip";

interface Props {
  texts: { title: string; info: string; retry: string; retryTooltip: string };
  children: ReactNode;
}

export class ErrorBoundary extends Component<Props, { error: Error | null }> {
  state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error) {
    console.error("A part of the page failed to render:", error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { texts } = this.props;
    return (
      <div className="fallback">
        <div role="alert" className="alert alertError">
          <strong>{texts.title}</strong>
          <div>{error.message}</div>
        </div>
        <div role="status" className="alert alertInfo">{texts.info}</div>
        <Tooltip text={texts.retryTooltip} placement="top">
          <button className="pageButton filled" onClick={() => this.setState({ error: null })}>{texts.retry}</button>
        </Tooltip>
      </div>
    );
  }
}
