// The page's icons, drawn as inline SVG in the current text colour.

import type { ReactNode } from "react";

function Svg({ size = 18, children, view = "0 0 24 24" }: { size?: number; children: ReactNode; view?: string }) {
  return (
    <svg width={size} height={size} viewBox={view} fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export const SaveIcon = () => (
  <Svg><path d="M5 3h11l3 3v15H5z" /><path d="M8 3v5h7V3" /><rect x="8" y="13" width="8" height="6" /></Svg>
);
export const RevertIcon = () => (
  <Svg><path d="M14 3H6v18h12V7z" /><path d="M9 13a3.5 3.5 0 1 0 1-2.5" /><path d="M9 9v2.5h2.5" /></Svg>
);
export const MoreIcon = () => (
  <Svg><circle cx="5" cy="12" r="1" /><circle cx="12" cy="12" r="1" /><circle cx="19" cy="12" r="1" /></Svg>
);
export const ChevronRightIcon = () => (
  <Svg size={14}><path d="M9 6l6 6-6 6" /></Svg>
);
export const MoonIcon = () => (
  <Svg><path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z" /></Svg>
);
export const SunIcon = () => (
  <Svg><circle cx="12" cy="12" r="4" /><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" /></Svg>
);
export const MinimizeGlyph = () => (
  <Svg size={10} view="0 0 10 10"><path d="M0 5h10" strokeWidth={1} /></Svg>
);
export const MaximizeGlyph = () => (
  <Svg size={10} view="0 0 10 10"><rect x="0.5" y="0.5" width="9" height="9" strokeWidth={1} /></Svg>
);
export const RestoreGlyph = () => (
  <Svg size={10} view="0 0 10 10"><rect x="0.5" y="2.5" width="7" height="7" strokeWidth={1} /><path d="M2.5 2.5V0.5h7v7h-2" strokeWidth={1} /></Svg>
);
export const CloseGlyph = () => (
  <Svg size={10} view="0 0 10 10"><path d="M0 0l10 10M10 0L0 10" strokeWidth={1} /></Svg>
);
export const CloseIcon = () => (
  <Svg><path d="M6 6l12 12M18 6L6 18" /></Svg>
);
export const DevicesIcon = () => (
  <Svg size={24}>
    <circle cx="9" cy="12" r="3" /><path d="M9 6.5V8M9 16v1.5M3.5 12H5M13 12h1.5M5.1 8.1l1 1M11.9 14.9l1 1M5.1 15.9l1-1M11.9 9.1l1-1" />
    <path d="M14.5 12L19 7M14.5 12L19 17" /><circle cx="20" cy="6" r="1.5" /><circle cx="20" cy="18" r="1.5" />
  </Svg>
);
export const DebugLogIcon = () => (
  <Svg size={24}><path d="M13 3H5v18h6" /><path d="M13 3l5 5v3" /><path d="M8 8h4M8 12h3" /><circle cx="16" cy="16" r="3" /><path d="M18.2 18.2L21 21" /></Svg>
);
export const PlusIcon = () => (
  <Svg><path d="M12 5v14M5 12h14" /></Svg>
);
export const LinkIcon = () => (
  <Svg><path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1" /><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" /></Svg>
);
export const WandIcon = () => (
  <Svg><path d="M4 20L15 9" /><path d="M13 7l4 4" /><path d="M18 2v3M16.5 3.5h3M21 7v2M20 8h2M11 2v2M10 3h2" /></Svg>
);
export const DeleteIcon = () => (
  <Svg size={16}><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" /></Svg>
);
export const DragIcon = () => (
  <Svg size={16}>
    <circle cx="9" cy="6" r="1" /><circle cx="15" cy="6" r="1" /><circle cx="9" cy="12" r="1" />
    <circle cx="15" cy="12" r="1" /><circle cx="9" cy="18" r="1" /><circle cx="15" cy="18" r="1" />
  </Svg>
);
export const CheckIcon = () => (
  <Svg size={16}><circle cx="12" cy="12" r="9" /><path d="M8 12l3 3 5-6" /></Svg>
);
export const WarningIcon = () => (
  <Svg size={16}><path d="M12 3L2 20h20z" /><path d="M12 10v4M12 17v.5" /></Svg>
);

// The product's logo, one drawing per theme.
export function Logo({ light, size }: { light: boolean; size: number }) {
  const colour = light ? "#E4002B" : "#87D300";
  const ink = light ? "#1F2937" : "#F3F4F6";
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" role="img" aria-label="Ostrel"
      data-theme={light ? "light" : "dark"}>
      <circle cx="16" cy="16" r="13" fill="none" stroke={colour} strokeWidth="4" />
      <path d="M10 16h12" stroke={ink} strokeWidth="3" strokeLinecap="round" />
    </svg>
  );
}
