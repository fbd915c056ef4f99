// The title bar's "More" menu: two rows whose submenus open 400 ms after the pointer
// enters the row and close 400 ms after it has left both the row and the submenu.
// The menu holds the focus while it is open: the arrow keys move between its entries, the
// right arrow, Enter or Space open a submenu, the left arrow or Escape close it again, and
// Escape on the menu closes it and gives the focus back to its anchor. Nothing behind the
// open menu takes the focus or its keys.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { ChevronRightIcon } from "./Icons";
import { overlayHost } from "./overlay";

export const SUBMENU_DELAY_MS = 400;

export interface MenuItem {
  label: string;
  hint?: string;
  divider?: boolean;
  disabled?: boolean;
  action?(): void;
}

export interface SubMenu {
  id: string;
  label: string;
  items: MenuItem[];
}

// The menu is placed below `anchor`, outside the title bar, which clips its content.
export function MoreMenu({ menus, anchor, onClose }: { menus: SubMenu[]; anchor: HTMLElement | null; onClose(): void }) {
  const [open, setOpen] = useState<string | null>(null);
  // A submenu opened by the keyboard takes the focus once it is shown.
  const [focusSubmenu, setFocusSubmenu] = useState(false);
  const menu = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const keepFocus = (event: FocusEvent) => {
      if (menu.current && event.target instanceof Node && !menu.current.contains(event.target)) {
        menu.current.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
      }
    };
    document.addEventListener("focusin", keepFocus);
    return () => {
      document.removeEventListener("focusin", keepFocus);
      anchor?.focus();
    };
  }, []);
  useEffect(() => {
    if (!focusSubmenu || open === null) return;
    setFocusSubmenu(false);
    menu.current?.querySelector<HTMLElement>(`[data-submenu="${open}"] [role="menuitem"]`)?.focus();
  }, [open, focusSubmenu]);

  const openTimer = useRef<number | null>(null);
  const closeTimer = useRef<number | null>(null);

  const cancel = (timer: typeof openTimer) => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => () => {
    cancel(openTimer);
    cancel(closeTimer);
  }, []);

  const enter = (id: string) => {
    cancel(openTimer);
    cancel(closeTimer);
    if (open !== id) openTimer.current = window.setTimeout(() => setOpen(id), SUBMENU_DELAY_MS);
  };
  const enterSubmenu = () => {
    cancel(openTimer);
    cancel(closeTimer);
  };
  const leave = () => {
    cancel(openTimer);
    cancel(closeTimer);
    closeTimer.current = window.setTimeout(() => setOpen(null), SUBMENU_DELAY_MS);
  };
  const choose = (item: MenuItem) => {
    if (item.disabled) return;
    onClose();
    item.action?.();
  };

  // Moves the focus among the entries of the menu (or submenu) that holds `from`.
  const step = (from: HTMLElement, by: number) => {
    const level = from.closest('[role="menu"]');
    const entries = [...(level?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])].filter(
      (entry) => entry.closest('[role="menu"]') === level,
    );
    const here = entries.indexOf(from);
    entries[(here + by + entries.length) % entries.length]?.focus();
  };
  const onRowKey = (event: KeyboardEvent<HTMLElement>, id: string) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "ArrowRight" || event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      event.stopPropagation();
      cancel(openTimer);
      cancel(closeTimer);
      setOpen(id);
      setFocusSubmenu(true);
    }
  };
  const onItemKey = (event: KeyboardEvent<HTMLElement>, item: MenuItem, row: string) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      event.stopPropagation();
      choose(item);
    } else if (event.key === "ArrowLeft" || event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      setOpen(null);
      menu.current?.querySelector<HTMLElement>(`[data-row="${row}"]`)?.focus();
    }
  };
  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") step(target, event.key === "ArrowDown" ? 1 : -1);
    else if (event.key === "Escape") onClose();
    else if (event.key !== "Tab") return;
    // Tab stays in the menu; no key handled here reaches the page behind it.
    event.preventDefault();
    event.stopPropagation();
  };

  const rect = anchor?.getBoundingClientRect();
  const host = overlayHost(anchor);
  return createPortal(
    <>
      <div className="menuBackdrop" onMouseDown={onClose} />
      <div role="menu" className="menu" ref={menu} style={{ position: "fixed", top: rect?.bottom ?? 0, left: rect?.left ?? 0 }}
        onKeyDown={onMenuKey}>
        {menus.map((menu) => (
          <div key={menu.id} className="menuRowWrap">
            <div
              role="menuitem"
              aria-haspopup="menu"
              aria-expanded={open === menu.id}
              tabIndex={-1}
              data-row={menu.id}
              className="menuItem"
              onKeyDown={(e) => onRowKey(e, menu.id)}
              onMouseEnter={() => enter(menu.id)}
              onMouseLeave={leave}
              onClick={() => {
                cancel(openTimer);
                cancel(closeTimer);
                setOpen(menu.id);
              }}
            >
              <span className="menuLabel">{menu.label}</span>
              <ChevronRightIcon />
            </div>
            {open === menu.id && (
              <div role="menu" aria-label={menu.label} className="menu subMenu" data-submenu={menu.id} onMouseEnter={enterSubmenu}
                onMouseLeave={leave}>
                {menu.items.map((item, i): ReactNode =>
                  item.divider ? (
                    <hr key={`d${i}`} className="menuDivider" />
                  ) : (
                    <div key={item.label} role="menuitem" tabIndex={-1} aria-disabled={item.disabled === true}
                      className="menuItem" onClick={() => choose(item)} onKeyDown={(e) => onItemKey(e, item, menu.id)}>
                      <span className="menuLabel">{item.label}</span>
                      {item.hint && <span className="menuHint">{item.hint}</span>}
                    </div>
                  ),
                )}
              </div>
            )}
          </div>
        ))}
      </div>
    </>,
    host,
  );
}
