// The page's colours by theme, handed to the style sheet as custom properties.

import type { CSSProperties } from "react";

export type ThemeName = string;

const SECONDARY_SHADES: Record<string, string> = {
  "50": "#F9FAFB",
  "100": "#F3F4F6",
  "200": "#E5E6EA",
  "300": "#D1D5DB",
  "400": "#9CA3AF",
  "500": "#6C717F",
  "600": "#4B5563",
  "700": "#374151",
  "800": "#1F2937",
};

// The selection's arrow in a colour.
function arrow(colour: string): string {
  const svg = `<svg xmlns='http://www.w3.org/2000/svg' width='10' height='6'><path d='M0 0l5 6 5-6z' fill='${colour}'/></svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

const LIGHT = {
  "--bg-default": "#F9FAFB",
  "--bg-paper": "#F3F4F6",
  "--primary-main": "#E4002B",
  "--primary-500": "#FEF2F2",
  "--primary-700": "#AE0021",
  "--primary-800": "#E8284C",
  "--secondary-main": "#FF0030",
  "--text-primary": "#1F2937",
  "--text-secondary": "#4B5563",
  // The primary colour as text, and text on the primary colour, at 4.5:1 or more.
  "--primary-text": "#AE0021",
  "--on-primary": "#FFFFFF",
  "--error-text": "#AE0021",
  "--select-arrow": arrow("#1F2937"),
  "--row-bg": SECONDARY_SHADES["100"],
  "--row-bg-hover": SECONDARY_SHADES["200"],
  "--row-bg-selected": SECONDARY_SHADES["300"],
  // Between shades 300 and 400: shade 400 under the secondary text is below 4.5:1.
  "--row-bg-selected-hover": "#C9CDD3",
};

const DARK = {
  "--bg-default": "#1F2937",
  "--bg-paper": "#374151",
  "--primary-main": "#87D300",
  "--primary-500": "#F3FBE5",
  "--primary-700": "#AE0021",
  "--primary-800": "#A2DD39",
  "--secondary-main": "#A2DD39",
  "--text-primary": "#F3F4F6",
  "--text-secondary": "#D1D5DB",
  "--primary-text": "#87D300",
  "--on-primary": "#1F2937",
  "--error-text": "#FCA5A5",
  "--select-arrow": arrow("#F3F4F6"),
  "--row-bg": SECONDARY_SHADES["700"],
  "--row-bg-hover": SECONDARY_SHADES["600"],
  // Shade 500 under the secondary text is below 4.5:1; the selected row is marked at its
  // left edge instead.
  "--row-bg-selected": SECONDARY_SHADES["600"],
  "--row-bg-selected-hover": "#525C6A",
};

// Every theme but "light" is the dark one.
export function isLight(theme: ThemeName): boolean {
  return theme === "light";
}

export function themeVariables(theme: ThemeName): CSSProperties {
  const shades = Object.fromEntries(Object.entries(SECONDARY_SHADES).map(([k, v]) => [`--secondary-${k}`, v]));
  return {
    ...shades,
    ...(isLight(theme) ? LIGHT : DARK),
    "--error": "#AE0021",
    "--divider": "#6C717F",
  } as CSSProperties;
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}
