// A modal dialog over the page: a click beside it or Escape dismisses it, unless the
// dialog handles its keys itself. It keeps the focus inside until it closes (Tab and
// Shift+Tab go round its controls, and a focus that lands behind it is brought back), then
// gives the focus back to where it was.

import { useEffect, useId, useLayoutEffect, useRef, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";

const FOCUSABLE =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [href], [tabindex]:not([tabindex="-1"])';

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
  // Where the focus was before the dialog appeared, read once the change that showed it is
  // in the document: a menu that opened the dialog has by then closed and given the focus
  // back to its button (read while rendering, it would be the menu's entry, gone when the
  // dialog closes).
  const before = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    before.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Then the dialog takes the focus, on its control marked to have it or else on itself,
    // so that its keys reach it.
    const own = dialog.current;
    (own?.querySelector<HTMLElement>("[data-autofocus]") ?? own)?.focus();
  }, []);
  useEffect(() => {
    const keepFocus = (event: FocusEvent) => {
      const own = dialog.current;
      if (!own || !(event.target instanceof Node) || own.contains(event.target)) return;
      // Only the topmost dialog holds the focus.
      const dialogs = document.querySelectorAll(".backdrop > .dialog");
      if (dialogs[dialogs.length - 1] === own) own.focus();
    };
    document.addEventListener("focusin", keepFocus);
    return () => {
      document.removeEventListener("focusin", keepFocus);
      if (before.current?.isConnected) before.current.focus();
    };
  }, []);

  const wrapTab = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const controls = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (controls.length === 0) {
      event.preventDefault();
      return;
    }
    const here = controls.indexOf(document.activeElement as HTMLElement);
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (event.shiftKey && (here <= 0)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (here === -1 || here === controls.length - 1)) {
      event.preventDefault();
      first.focus();
    }
  };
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
          wrapTab(e);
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
