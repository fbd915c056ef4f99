// A tooltip shown while its anchor is hovered or holds the keyboard's focus; line breaks
// are kept. It is placed over the page, in its anchor's landmark but outside a clipping
// parent (the title bar) that would cut it, beside its anchor and never over it. A click hides it until the pointer leaves
// the anchor (the focus that the click gives does not bring it back).

import { useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { overlayHost } from "./overlay";

const GAP = 4;

export function Tooltip({ text, placement = "bottom", children }: {
  text: string;
  placement?: "bottom" | "top" | "right";
  children: ReactNode;
}) {
  const anchor = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState(false);
  const clicked = useRef(false);

  let tip: ReactNode = null;
  if (shown && anchor.current) {
    const rect = anchor.current.getBoundingClientRect();
    // Anchors in the right half keep their tip inside the window by its right edge.
    const horizontal =
      rect.left > window.innerWidth / 2 ? { right: window.innerWidth - rect.right } : { left: rect.left };
    const style =
      placement === "bottom"
        ? { top: rect.bottom + GAP, ...horizontal }
        : placement === "top"
          ? { bottom: window.innerHeight - rect.top + GAP, ...horizontal }
          : { top: rect.top + rect.height / 2, left: rect.right + GAP, transform: "translateY(-50%)" };
    tip = createPortal(
      <span role="tooltip" className={`tip tip-${placement}`} style={style}>{text}</span>,
      overlayHost(anchor.current),
    );
  }

  return (
    <span ref={anchor} className="tipAnchor"
      onMouseEnter={() => !clicked.current && setShown(true)}
      onMouseLeave={() => {
        clicked.current = false;
        setShown(false);
      }}
      onFocus={() => !clicked.current && setShown(true)}
      onBlur={() => setShown(false)}
      onMouseDown={() => {
        clicked.current = true;
        setShown(false);
      }}>
      {children}
      {tip}
    </span>
  );
}
