// The popover of connected interfaces: scans when it opens and adds the one chosen.

import { useEffect, useState } from "react";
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
      <ul className="list" role="listbox">
        {found.map((device) => (
          <li key={`${device.deviceEan}/${device.serialNumber}`} role="option" aria-selected={false} className="listRow"
            onClick={() => onChoose(device)}>
            <div className="rowName">{device.deviceName}</div>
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
      <div className="popover" role="dialog" aria-label={t("ButtonAddConnectedDevice")}
        onKeyDown={(e) => e.key === "Escape" && onClose()}>
        {body}
      </div>
    </>
  );
}
