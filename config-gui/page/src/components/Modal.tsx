// A modal dialog over the page: a click beside it or Escape dismisses it, unless the
// dialog handles its keys itself.

import { useEffect, useId, useRef, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";

export function Modal({ title, onDismiss, children, className, style, titleProps, onKeyDown, escapeDismisses = true }: {
  title: ReactNode;
  onDismiss(): void;
  children: ReactNode;
  className?: string;
  style?: CSSProperties;
  titleProps?: Record<string, unknown>;
  onKeyDown?(event: KeyboardEvent<HTMLDivElement>): void;
  escapeDismisses?: boolean;
}) {
  const titleId = useId();
  const dialog = useRef<HTMLDivElement>(null);
  // The dialog takes the focus unless one of its own elements already has it, so that its
  // keys reach it.
  useEffect(() => {
    if (dialog.current && !dialog.current.contains(document.activeElement)) dialog.current.focus();
  }, []);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}>
      <div
        ref={dialog}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`dialog ${className ?? ""}`}
        style={style}
        onKeyDown={(e) => {
          onKeyDown?.(e);
          if (escapeDismisses && e.key === "Escape") onDismiss();
        }}
      >
        <h2 id={titleId} className="dialogTitle" {...titleProps}>{title}</h2>
        {children}
      </div>
    </div>
  );
}
