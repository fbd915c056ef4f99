// The devices page: the configured devices as a list on the left, the editor of the
// selected one on the right. Every change goes to the back end at once; the rows show what
// its events report, except while a reorder is waiting for its answer.

import { useEffect, useId, useRef, useState, type DragEvent, type KeyboardEvent, type PointerEvent } from "react";
import {
  clampListWidth, DEFAULT_LIST_WIDTH, MIN_LIST_WIDTH, moveRow, rowDetails, rowsFromDevices,
  type ConnectedDevice, type Device, type DeviceRecord, type DeviceRow,
} from "../logic/devices";
import { request, Subscriptions } from "../requests";
import { useFileLoaded } from "../session";
import { storeListWidth, useSettings, useStrings } from "../settings";
import { DeviceEditor } from "./DeviceEditor";
import { DeleteIcon, DragIcon, LinkIcon, PlusIcon, WandIcon } from "./Icons";
import { ScanPopover } from "./ScanPopover";
import { Tooltip } from "./Tooltip";

const REORDER_KEYS = "Alt+Up, Alt+Down";
// How far one press of Left or Right moves the divider.
const DIVIDER_STEP = 10;

interface ChangedPayload {
  deviceIndex: number;
  device: Device;
}

export function DevicesPage() {
  const t = useStrings();
  const { settings, update } = useSettings();
  const fileLoaded = useFileLoaded();
  const [rows, setRows] = useState<DeviceRow[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [pendingIndex, setPendingIndex] = useState<number | null>(null);
  const [revealIndex, setRevealIndex] = useState<number | null>(null);
  const [width, setWidth] = useState(() => Math.max(settings.deviceListWidth ?? DEFAULT_LIST_WIDTH, MIN_LIST_WIDTH));
  const [scanOpen, setScanOpen] = useState(false);
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [focusAfterMove, setFocusAfterMove] = useState<number | null>(null);
  const [focusAfterRemove, setFocusAfterRemove] = useState<number | null>(null);
  // What the polite live region says: the last removal.
  const [announcement, setAnnouncement] = useState("");
  const loading = useRef(false);
  const listRef = useRef<HTMLUListElement>(null);
  const emptyRef = useRef<HTMLDivElement>(null);
  const pageRef = useRef<HTMLDivElement>(null);
  const listPaneId = useId();
  const stateRef = useRef({ rows, selected });
  stateRef.current = { rows, selected };

  useEffect(() => {
    const subscriptions = new Subscriptions();
    (async () => {
      await subscriptions.add<Device[] | null>("device-list-changed", (devices) => setRows(rowsFromDevices(devices)));
      if (!subscriptions.active) return;
      if (!loading.current) {
        loading.current = true;
        void request(t("ErrorGetDevices"), "get_devices", undefined, fileLoaded).then(() => {
          loading.current = false;
        });
      }
      await subscriptions.add("config-loaded", () => setSelected(null));
      await subscriptions.add<ChangedPayload>("device-changed", ({ deviceIndex, device }) =>
        setRows((current) =>
          current.map((row) =>
            row.deviceIndex === deviceIndex
              ? {
                  ...row,
                  name: device.name,
                  deviceEan: device.ean ? device.ean : null,
                  serialNumber: device.serial === undefined || device.serial === null ? null : String(device.serial),
                  channel: device.channel ?? null,
                  channelCount: device.channel_count ?? null,
                }
              : row,
          ),
        ),
      );
    })();
    return () => subscriptions.dispose();
    // The page subscribes and asks once each time it is created.
  }, []);

  // A device just added is selected as soon as the list has a row at its index, and
  // scrolled into view.
  useEffect(() => {
    if (pendingIndex !== null && pendingIndex < rows.length) {
      setSelected(String(pendingIndex));
      setRevealIndex(pendingIndex);
      setPendingIndex(null);
    }
  }, [rows, pendingIndex]);
  useEffect(() => {
    if (revealIndex === null) return;
    listRef.current?.querySelectorAll<HTMLElement>(".deviceRow")[revealIndex]?.scrollIntoView?.({ block: "nearest" });
    setRevealIndex(null);
  }, [revealIndex]);

  // A row moved by the keyboard keeps the focus at its new place.
  useEffect(() => {
    if (focusAfterMove === null) return;
    focusRow(focusAfterMove);
    setFocusAfterMove(null);
  }, [rows, focusAfterMove]);

  const addDevice = async (device: DeviceRecord) => {
    const outcome = await request<number>(t("ErrorUpdateConfig"), "add_device", { device });
    if (outcome.ok && typeof outcome.value === "number") setPendingIndex(outcome.value);
  };

  const addByHand = () =>
    addDevice({ name: t("NewDeviceName"), ean: null, serial: null, channel: null, channel_count: 1 });

  const addConnected = (device: ConnectedDevice) => {
    setScanOpen(false);
    void addDevice({
      name: device.deviceName,
      ean: device.deviceEan,
      serial: device.serialNumber,
      channel: null,
      channel_count: device.channelCount,
    });
  };

  // A removal by the keyboard takes the focus off the Remove button at once: the rows are
  // rebuilt by position, so the button would become the next device's and a second Enter
  // would remove that one unannounced. The list holds the focus until the answer; then the
  // row now at that place (the last row, or the empty list's text) takes it.
  const remove = async (row: DeviceRow, name: string, button: HTMLElement) => {
    setSelected(null);
    setAnnouncement("");
    const hadFocus = document.activeElement === button;
    if (hadFocus) listRef.current?.focus();
    const outcome = await request(t("ErrorUpdateConfig"), "remove_device", { index: row.deviceIndex });
    if (!outcome.ok) return;
    setAnnouncement(t("StatusDeviceRemoved", [name]));
    if (hadFocus) setFocusAfterRemove(row.deviceIndex);
  };
  useEffect(() => {
    if (focusAfterRemove === null) return;
    setFocusAfterRemove(null);
    // The user may have moved the focus on meanwhile.
    const focus = document.activeElement;
    if (focus !== null && focus !== document.body && focus !== listRef.current) return;
    if (rows.length === 0) emptyRef.current?.focus();
    else focusRow(focusAfterRemove);
  }, [rows, focusAfterRemove]);

  const reorder = async (from: number, to: number) => {
    if (from === to) return;
    const kept = stateRef.current;
    const moved = moveRow(kept, from, to);
    if (!moved) return;
    setRows(moved.rows);
    setSelected(moved.selected);
    const outcome = await request(t("ErrorUpdateConfig"), "reorder_device", { srcIndex: from, destIndex: to });
    if (!outcome.ok) {
      setRows(kept.rows);
      setSelected(kept.selected);
    }
  };

  // The keyboard on a row: the arrow keys, Home and End move the focus between rows, Enter
  // and Space open the row, Alt with an arrow key moves the row (the focus following it).
  const focusRow = (index: number) => {
    const targets = listRef.current?.querySelectorAll<HTMLElement>(".rowSelect");
    targets?.[Math.min(Math.max(index, 0), targets.length - 1)]?.focus();
  };
  const onRowKey = (event: KeyboardEvent<HTMLElement>, index: number) => {
    if (event.target !== event.currentTarget || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (event.altKey) {
      if (step === 0) return;
      event.preventDefault();
      const to = index + step;
      if (to < 0 || to >= rows.length) return;
      setFocusAfterMove(to);
      void reorder(index, to);
      return;
    }
    const moves: Record<string, number> = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: rows.length - 1 };
    if (event.key in moves) {
      event.preventDefault();
      focusRow(moves[event.key]);
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      setSelected(rows[index].id);
    }
  };

  const onDrop = (event: DragEvent, to: number) => {
    event.preventDefault();
    const from = dragFrom;
    setDragFrom(null);
    if (from !== null) void reorder(from, to);
  };

  const keepWidth = (kept: number) => {
    update({ deviceListWidth: kept });
    void storeListWidth(kept);
  };

  // The divider by the keyboard: Left and Right move it a step, Home and End to the
  // narrowest and widest list; each width is stored as a drag's last one is.
  const pageWidth = () => pageRef.current?.clientWidth ?? null;
  const onDividerKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    const targets: Record<string, number> = {
      ArrowLeft: width - DIVIDER_STEP,
      ArrowRight: width + DIVIDER_STEP,
      Home: MIN_LIST_WIDTH,
      End: Number.POSITIVE_INFINITY,
    };
    if (!(event.key in targets)) return;
    event.preventDefault();
    const next = clampListWidth(targets[event.key], pageWidth());
    if (next === width) return;
    setWidth(next);
    keepWidth(next);
  };

  const startResize = (event: PointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = width;
    let current = startWidth;
    document.body.classList.add("resizing");
    const move = (e: globalThis.PointerEvent) => {
      current = clampListWidth(startWidth + e.clientX - startX, pageWidth());
      setWidth(current);
    };
    const up = () => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      document.body.classList.remove("resizing");
      keepWidth(current);
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
  };

  const selectedRow = rows.find((row) => row.id === selected) ?? null;
  const labels = {
    ean: t("LabelDeviceEanAbbreviation"),
    serial: t("LabelSerialNumberAbbreviation"),
    channel: t("LabelChannelNoAbbreviation"),
  };

  return (
    <div className="devicesPage" ref={pageRef} data-testid="devices-page">
      <div className="listPane" id={listPaneId} style={{ width }} data-testid="list-pane">
        <div className="toolbar">
          <Tooltip text={t("ButtonAddDevice")}>
            <button className="iconButton" aria-label={t("ButtonAddDevice")} onClick={() => void addByHand()}>
              <PlusIcon />
            </button>
          </Tooltip>
          <span className="menuAnchor">
            <Tooltip text={t("ButtonAddConnectedDevice")}>
              <button className="iconButton" aria-label={t("ButtonAddConnectedDevice")} onClick={() => setScanOpen(true)}>
                <LinkIcon />
              </button>
            </Tooltip>
            {scanOpen && <ScanPopover onChoose={addConnected} onClose={() => setScanOpen(false)} />}
          </span>
          <Tooltip text={t("ButtonAutoconfigure")}>
            <button className="iconButton" aria-label={t("ButtonAutoconfigure")}
              onClick={() => void request(t("ErrorAutoconfigureFailed"), "autoconfigure_devices")}>
              <WandIcon />
            </button>
          </Tooltip>
        </div>
        <hr className="divider" />
        {rows.length === 0 ? (
          <div className="centred" tabIndex={-1} ref={emptyRef}>{t("NoConfiguredDevices")}</div>
        ) : (
          <ul className="list scroll" aria-label={t("ButtonDevices")} ref={listRef} tabIndex={-1}>
            {rows.map((row, index) => {
              const details = rowDetails(row, labels);
              const isSelected = row.id === selected;
              const name = row.name === "" ? t("UnnamedItem") : row.name;
              return (
                // A press on the row (its drag handle included) focuses the row, though Tab
                // passes it by: without a focusable row under the press the engine often
                // did not start the handle's drag.
                <li
                  key={row.id}
                  tabIndex={-1}
                  className={`listRow deviceRow${isSelected ? " selected" : ""}${dragFrom === index ? " dragging" : ""}`}
                  onClick={() => setSelected(row.id)}
                  // A drop lands only when the last pointer move was accepted, and the
                  // move that enters a new element (the row, its name or details line)
                  // is answered by dragenter alone: both accept.
                  onDragEnter={(e) => dragFrom !== null && e.preventDefault()}
                  onDragOver={(e) => dragFrom !== null && e.preventDefault()}
                  onDrop={(e) => onDrop(e, index)}
                >
                  <div role="button" tabIndex={0} className="rowSelect" aria-current={isSelected}
                    aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown" onKeyDown={(e) => onRowKey(e, index)}>
                    {/* A name cut with an ellipsis shows whole as the title. */}
                    <span className="rowName" title={name}>{name}</span>
                    {details !== "" && <span className="rowDetails">{details}</span>}
                  </div>
                  <span className="rowActions">
                    <Tooltip text={t("ButtonDeleteDevice")}>
                      <button className="iconButton" aria-label={t("ButtonDeleteNamedDevice", [name])}
                        onClick={(e) => {
                          e.stopPropagation();
                          void remove(row, name, e.currentTarget);
                        }}>
                        <DeleteIcon />
                      </button>
                    </Tooltip>
                    <Tooltip text={`${t("TooltipReorderDevice")} (${REORDER_KEYS})`}>
                      <span className="dragHandle" draggable aria-hidden="true"
                        onDragStart={(e) => {
                          e.dataTransfer?.setData("text/plain", row.id);
                          setDragFrom(index);
                        }}
                        onDragEnd={() => setDragFrom(null)}>
                        <DragIcon />
                      </span>
                    </Tooltip>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      <div className="visuallyHidden" role="status" aria-live="polite">
        {announcement}
      </div>
      <div className="paneDivider" role="separator" aria-orientation="vertical" aria-label={t("LabelDeviceListWidth")}
        aria-controls={listPaneId} aria-valuenow={width} aria-valuemin={MIN_LIST_WIDTH}
        aria-valuemax={clampListWidth(Number.POSITIVE_INFINITY, pageWidth())} tabIndex={0}
        onKeyDown={onDividerKey} onPointerDown={startResize} />
      <div className="detailArea paper">
        {selectedRow ? <DeviceEditor row={selectedRow} /> : <div className="centred">{t("NoSelectedItem")}</div>}
      </div>
    </div>
  );
}
