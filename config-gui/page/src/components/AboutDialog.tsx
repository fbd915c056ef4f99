// The About dialog: the product, the program's version and the versions of the RP1210
// library and the driver library. It can be dragged by its title within the window,
// below the title bar; a resize of the window puts it back.

import { useEffect, useRef, useState, type PointerEvent } from "react";
import { host } from "../host";
import { clampDrag } from "../logic/drag";
import { useSession } from "../session";
import { useSettings, useStrings } from "../settings";
import { isLight } from "../theme";
import { CloseIcon, Logo } from "./Icons";
import { Modal } from "./Modal";

function isButtonLike(element: Element | null): boolean {
  if (!element) return false;
  const tag = element.tagName.toLowerCase();
  const role = element.getAttribute("role");
  const type = element.getAttribute("type");
  return tag === "button" || tag === "li" || role === "button" || (tag === "input" && type === "checkbox") || role === "checkbox";
}

export default function AboutDialog({ route }: { route: string }) {
  const t = useStrings();
  const { settings } = useSettings();
  const session = useSession();
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; start: { x: number; y: number }; rect: DOMRect } | null>(null);

  useEffect(() => {
    const reset = () => setOffset({ x: 0, y: 0 });
    window.addEventListener("resize", reset);
    return () => window.removeEventListener("resize", reset);
  }, []);

  const close = () => {
    host().emit("dialog-close-route", route).catch((e) => console.error(e));
  };

  const startDrag = (event: PointerEvent<HTMLElement>) => {
    const dialog = (event.currentTarget as HTMLElement).closest(".dialog");
    if (!dialog) return;
    drag.current = { x: event.clientX, y: event.clientY, start: offset, rect: dialog.getBoundingClientRect() };
    (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
  };
  const moveDrag = (event: PointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d) return;
    const moved = clampDrag(event.clientX - d.x, event.clientY - d.y, d.rect, {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    setOffset({ x: d.start.x + moved.x, y: d.start.y + moved.y });
  };
  const endDrag = () => {
    drag.current = null;
  };

  const value = (text: string | null | undefined) => (text ? text : t("NotFound"));
  const rows: [string, string][] = [
    [t("LabelVersion"), value(session?.version)],
    [t("LabelVersionApi"), value(session?.apiInfo?.dllVersion)],
    [t("LabelVersionOstbus"), value(session?.apiInfo?.ostbusVersion)],
  ];

  return (
    <Modal
      title={
        <>
          <span>{t("DialogHeaderAbout")}</span>
          <button className="iconButton dialogCross" aria-label={t("ButtonClose")} onPointerDown={(e) => e.stopPropagation()}
            onClick={close}>
            <CloseIcon />
          </button>
        </>
      }
      className="aboutDialog"
      style={{ transform: `translate(${offset.x}px, ${offset.y}px)` }}
      titleProps={{ onPointerDown: startDrag, onPointerMove: moveDrag, onPointerUp: endDrag, style: { cursor: "move" } }}
      onDismiss={() => {}}
      escapeDismisses={false}
      onKeyDown={(event) => {
        if (event.ctrlKey || event.altKey || event.shiftKey) return;
        // The key that closes the dialog does nothing else: the focus goes back to the
        // More button, which the same Enter would otherwise press again.
        if (event.key === "Escape" || (event.key === "Enter" && !isButtonLike(event.target as Element))) {
          event.preventDefault();
          close();
        }
      }}
    >
      <div className="aboutBody" tabIndex={-1}>
        <h3 className="aboutHeading">
          {t("AppTitle")} <Logo light={isLight(settings.theme)} size={16} />
        </h3>
        <div className="aboutGrid">
          <span />
          <span />
          {rows.map(([label, text]) => (
            <div key={label} className="aboutRow" style={{ display: "contents" }}>
              <span className="aboutLabel">{label}</span>
              <span className="aboutValue">{text}</span>
            </div>
          ))}
        </div>
      </div>
      <div className="dialogActions">
        <button className="pageButton filled large" onClick={close}>{t("ButtonClose")}</button>
      </div>
    </Modal>
  );
}
