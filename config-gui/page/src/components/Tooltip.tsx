// A tooltip shown while its anchor is hovered or holds the focus; line breaks are kept.
// It is placed over the page, so that a clipping parent (the title bar) does not cut it.

import { useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const GAP = 4;

export function Tooltip({ text, placement = "bottom", children }: {
  text: string;
  placement?: "bottom" | "top";
  children: ReactNode;
}) {
  const anchor = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState(false);

  let tip: ReactNode = null;
  if (shown && anchor.current) {
    const rect = anchor.current.getBoundingClientRect();
    // Anchors in the right half keep their tip inside the window by its right edge.
    const horizontal =
      rect.left > window.innerWidth / 2 ? { right: window.innerWidth - rect.right } : { left: rect.left };
    const style =
      placement === "bottom"
        ? { top: rect.bottom + GAP, ...horizontal }
        : { bottom: window.innerHeight - rect.top + GAP, ...horizontal };
    tip = createPortal(
      <span role="tooltip" className={`tip tip-${placement}`} style={style}>{text}</span>,
      anchor.current.closest(".themeRoot") ?? document.body,
    );
  }

  return (
    <span ref={anchor} className="tipAnchor" onMouseEnter={() => setShown(true)} onMouseLeave={() => setShown(false)}
      onFocus={() => setShown(true)} onBlur={() => setShown(false)} onMouseDown={() => setShown(false)}>
      {children}
      {tip}
    </span>
  );
}
