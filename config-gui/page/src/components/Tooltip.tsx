// A tooltip shown while its anchor is hovered or holds the focus; line breaks are kept.

import type { ReactNode } from "react";

export function Tooltip({ text, placement = "bottom", children }: {
  text: string;
  placement?: "bottom" | "top";
  children: ReactNode;
}) {
  return (
    <span className="tipAnchor">
      {children}
      <span role="tooltip" className={`tip tip-${placement}`}>{text}</span>
    </span>
  );
}
