// How far a dragged dialog may move: its top edge stays below the page's title bar and no
// edge leaves the window.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const TITLE_BAR_HEIGHT = 32;

// The movement (dx, dy) of a dialog that was at `start`, kept within `window`.
export function clampDrag(dx: number, dy: number, start: Box, window: { width: number; height: number }) {
  return {
    x: Math.min(Math.max(dx, -start.left), window.width - start.right),
    y: Math.min(Math.max(dy, TITLE_BAR_HEIGHT - start.top), window.height - start.bottom),
  };
}
