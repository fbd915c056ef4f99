// The title bar's "More" menu: two rows whose submenus open 400 ms after the pointer
// enters the row and close 400 ms after it has left both the row and the submenu.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { ChevronRightIcon } from "./Icons";

export const SUBMENU_DELAY_MS = 400;

export interface MenuItem {
  label: string;
  hint?: string;
  divider?: boolean;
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
    onClose();
    item.action?.();
  };

  const rect = anchor?.getBoundingClientRect();
  const host = anchor?.closest(".themeRoot") ?? document.body;
  return createPortal(
    <>
      <div className="menuBackdrop" onMouseDown={onClose} />
      <div role="menu" className="menu" style={{ position: "fixed", top: rect?.bottom ?? 0, left: rect?.left ?? 0 }}
        onKeyDown={(e) => e.key === "Escape" && onClose()}>
        {menus.map((menu) => (
          <div key={menu.id} className="menuRowWrap">
            <div
              role="menuitem"
              aria-haspopup="menu"
              aria-expanded={open === menu.id}
              tabIndex={0}
              className="menuItem"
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
              <div role="menu" aria-label={menu.label} className="menu subMenu" onMouseEnter={enterSubmenu} onMouseLeave={leave}>
                {menu.items.map((item, i): ReactNode =>
                  item.divider ? (
                    <hr key={`d${i}`} className="menuDivider" />
                  ) : (
                    <div key={item.label} role="menuitem" tabIndex={0} className="menuItem" onClick={() => choose(item)}
                      onKeyDown={(e) => e.key === "Enter" && choose(item)}>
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
