// Where a part shown over the page (a menu, a tooltip) is put in the document: in the
// landmark of the control it belongs to (title bar, tab bar, page, status bar), so that it
// is read as part of that landmark; outside them in the theme's root. It keeps its fixed
// place on the screen: no landmark clips or moves what is fixed inside it.
export function overlayHost(anchor: Element | null | undefined): Element {
  return anchor?.closest("header, nav, main, footer") ?? anchor?.closest(".themeRoot") ?? document.body;
}
