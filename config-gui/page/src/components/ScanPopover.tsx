// The popover of connected interfaces: scans when it opens and adds the one chosen. It
// takes the focus (its first result once they are there), the arrow keys move between the
// results, Enter or Space chooses one, and Escape closes it; the focus then goes back to
// where it was.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ConnectedDevice } from "../logic/devices";
import { request } from "../requests";
import { useStrings } from "../settings";

// One scan at a time: an opening while a scan runs waits for that scan's answer.
let scan: Promise<ConnectedDevice[] | null> | null = null;

function scanOnce(title: string): Promise<ConnectedDevice[] | null> {
  if (!scan) {
    scan = request<ConnectedDevice[]>(title, "scan_for_devices").then((outcome) => {
      scan = null;
      return outcome.ok ? outcome.value ?? [] : null;
    });
  }
  return scan;
}

export function ScanPopover({ onChoose, onClose }: { onChoose(device: ConnectedDevice): void; onClose(): void }) {
  const t = useStrings();
  const [found, setFound] = useState<ConnectedDevice[] | null>(null);
  const popover = useRef<HTMLDivElement>(null);

  // The focus stays inside while the popover is open: Tab goes round its results, and a
  // focus moved elsewhere (not to a dialog above it) closes it. Escape closes it wherever
  // the focus is, unless a dialog above it takes the key.
  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    let focusLeft = false;
    popover.current?.focus();
    const aboveIt = (node: Element | null) => !!node?.closest(".backdrop");
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target instanceof Element ? event.target : null;
      if (!target || popover.current?.contains(target) || aboveIt(target)) return;
      focusLeft = true;
      onClose();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || document.querySelector(".backdrop")) return;
      event.preventDefault();
      onClose();
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("keydown", onKey);
      if (!focusLeft) before?.focus();
    };
  }, []);
  useEffect(() => {
    popover.current?.querySelector<HTMLElement>('[role="option"]')?.focus();
  }, [found]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const options = [...(popover.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? [])];
    const here = options.indexOf(event.target as HTMLElement);
    if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    } else if (event.key === "Tab") {
      event.preventDefault();
      if (options.length === 0) return;
      const next = here < 0 ? (event.shiftKey ? options.length - 1 : 0) : here + (event.shiftKey ? -1 : 1);
      options[(next + options.length) % options.length].focus();
    } else if ((event.key === "ArrowDown" || event.key === "ArrowUp") && options.length > 0) {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      options[Math.min(Math.max(here + step, 0), options.length - 1)].focus();
    } else if ((event.key === "Enter" || event.key === " ") && here >= 0 && found) {
      event.preventDefault();
      onChoose(found[here]);
    }
  };

  useEffect(() => {
    let live = true;
    // A failed scan leaves the popover at its scanning text.
    void scanOnce(t("ErrorScanForDevices")).then((devices) => live && devices && setFound(devices));
    return () => {
      live = false;
    };
  }, []);

  let body;
  if (found === null) body = <div className="popoverText">{t("ScanningForDevices")}</div>;
  else if (found.length === 0) body = <div className="popoverText">{t("NoConnectedDevices")}</div>;
  else
    body = (
      <ul className="list" role="listbox" aria-label={t("LabelConnectedDevices")}>
        {found.map((device) => (
          <li key={`${device.deviceEan}/${device.serialNumber}`} role="option" aria-selected={false} className="listRow"
            tabIndex={-1} onClick={() => onChoose(device)}>
            <div className="rowName" title={device.deviceName}>{device.deviceName}</div>
            {device.serialNumber !== 0 && (
              <div className="rowDetails">{`${t("LabelSerialNumberAbbreviation")}: ${device.serialNumber}`}</div>
            )}
          </li>
        ))}
      </ul>
    );

  return (
    <>
      <div className="menuBackdrop" onMouseDown={onClose} />
      <div className="popover" role="dialog" aria-label={t("ButtonAddConnectedDevice")} tabIndex={-1} ref={popover}
        onKeyDown={onKeyDown}>
        {body}
      </div>
    </>
  );
}
