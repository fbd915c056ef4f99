// The devices page without its rendering: rows built from the back end's devices, the
// local move of a drag and drop, and the editor's checks and commits.

export interface Device {
  name: string;
  ean?: string | null;
  serial?: Serial | null;
  channel?: number | null;
  channel_count?: number | null;
}

// A serial number is 64-bit: beyond the exact range of a script number it is a bigint.
export type Serial = number | bigint;

const MAX_SERIAL = 18446744073709551615n;

// The serial number of a decimal text of digits, without loss.
export function serialOf(digits: string): Serial {
  const value = BigInt(digits);
  return value <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(value) : value;
}

// A device as the page sends it: every key present, null for a missing value.
export interface DeviceRecord {
  name: string;
  ean: string | null;
  serial: Serial | null;
  channel: number | null;
  channel_count: number | null;
}

export interface ConnectedDevice {
  deviceName: string;
  deviceEan: string;
  serialNumber: Serial;
  channelCount: number;
}

export interface DeviceRow {
  id: string;
  deviceIndex: number;
  name: string;
  deviceEan: string | null;
  serialNumber: string | null;
  channel: number | null;
  channelCount: number | null;
}

export function rowFromDevice(device: Device, index: number): DeviceRow {
  return {
    id: String(index),
    deviceIndex: index,
    name: device.name,
    deviceEan: device.ean ? device.ean : null,
    serialNumber: device.serial === undefined || device.serial === null ? null : String(device.serial),
    channel: device.channel ?? null,
    channelCount: device.channel_count ?? null,
  };
}

export function rowsFromDevices(devices: readonly Device[] | null): DeviceRow[] {
  return (devices ?? []).map(rowFromDevice);
}

// The second line of a row: the EAN, serial number and channel that it has.
export function rowDetails(
  row: Pick<DeviceRow, "deviceEan" | "serialNumber" | "channel">,
  labels: { ean: string; serial: string; channel: string },
): string {
  const parts: string[] = [];
  if (row.deviceEan !== null) parts.push(`${labels.ean}: ${row.deviceEan}`);
  if (row.serialNumber !== null) parts.push(`${labels.serial}: ${row.serialNumber}`);
  if (row.channel !== null) parts.push(`${labels.channel}: ${row.channel}`);
  return parts.join(", ");
}

export interface RowsAndSelection {
  rows: DeviceRow[];
  selected: string | null;
}

// Moves the row at `from` to `to` at once, numbering the rows by their new positions; the
// moved row stays selected and another selected row follows its own row. Null when either
// position is outside the rows.
export function moveRow(state: RowsAndSelection, from: number, to: number): RowsAndSelection | null {
  const count = state.rows.length;
  if (from < 0 || from >= count || to < 0 || to >= count) return null;
  const rows = [...state.rows];
  const [moved] = rows.splice(from, 1);
  rows.splice(to, 0, moved);
  const renumbered = rows.map((row, i) => ({ ...row, id: String(i), deviceIndex: i }));
  let selected = state.selected;
  if (selected !== null) {
    const e = Number(selected);
    if (e === from) selected = String(to);
    else if (from < e && e <= to) selected = String(e - 1);
    else if (to <= e && e < from) selected = String(e + 1);
  }
  return { rows: renumbered, selected };
}

export type EditorField = "name" | "ean" | "serial" | "channel" | "count";

export type EditorTexts = Record<EditorField, string>;

export function editorTexts(row: DeviceRow): EditorTexts {
  return {
    name: row.name,
    ean: row.deviceEan ?? "",
    serial: row.serialNumber ?? "",
    channel: row.channel === null ? "" : String(row.channel),
    count: row.channelCount === null ? "" : String(row.channelCount),
  };
}

// What the name rule's text says: letters and numbers (of any script), the characters
// , . / - _ and single spaces, that is one blank between two other characters and none at
// either end; at least one letter or number. Only names typed in the editor are checked:
// names from the file and the driver are shown and kept as they are.
const NAME_PATTERN = /^[\p{L}\p{M}\p{N}.,/\-_]+(?: [\p{L}\p{M}\p{N}.,/\-_]+)*$/u;
const NAME_NEEDS = /[\p{L}\p{N}]/u;
// Digits and dashes, with at least one digit (what the save accepts).
const EAN_PATTERN = /^[0-9-]*[0-9][0-9-]*$/;
const NUMBER_PATTERN = /^[0-9]+$/;

const MAX_U32 = 4294967295n;

// The numbers each field holds, as the back end's records take them.
const RANGES: Record<"serial" | "channel" | "count", [bigint, bigint]> = {
  serial: [0n, MAX_SERIAL],
  channel: [0n, MAX_U32],
  count: [1n, MAX_U32],
};

function isBlank(text: string): boolean {
  return text.trim() === "";
}

function numberIn(text: string, [low, high]: [bigint, bigint]): boolean {
  if (!NUMBER_PATTERN.test(text)) return false;
  const value = BigInt(text);
  return value >= low && value <= high;
}

// Whether a field's text passes its check: the rules of the save, and numbers within what
// the back end's records hold.
export function passes(field: EditorField, text: string): boolean {
  switch (field) {
    case "name":
      return NAME_PATTERN.test(text) && NAME_NEEDS.test(text);
    case "ean":
      return EAN_PATTERN.test(text.trim());
    default:
      return numberIn(text.trim(), RANGES[field]);
  }
}

// Whether a field is shown as an error while it is edited: the name when it fails its
// check, the others when they are not empty and fail theirs.
export function fieldInError(field: EditorField, text: string): boolean {
  if (field !== "name" && isBlank(text)) return false;
  return !passes(field, text);
}

// Why a field's text is refused, as a string key with its arguments; null when it passes.
export function fieldProblem(field: EditorField, text: string): { key: string; args: string[] } | null {
  if (!fieldInError(field, text)) return null;
  switch (field) {
    case "name":
      return { key: "ErrorInvalidName", args: [] };
    case "ean":
      return { key: "ErrorInvalidEan", args: [] };
    default:
      return { key: "ErrorNumberRange", args: RANGES[field].map(String) };
  }
}

function rowRecord(row: DeviceRow): DeviceRecord {
  return {
    name: row.name,
    ean: row.deviceEan,
    serial: row.serialNumber === null ? null : serialOf(row.serialNumber),
    channel: row.channel,
    channel_count: row.channelCount,
  };
}

export interface Commit {
  // The texts the editor shows after leaving the field.
  texts: EditorTexts;
  // The device to send, or null when nothing changed or the text was refused.
  device: DeviceRecord | null;
  // Whether the text was refused (the field returns to the stored value).
  refused: boolean;
}

// Whether `text` is what `field` shows for the stored device: a text left as it is stored
// is no edit, whether or not the check would pass it (values read from the file are kept
// as they are).
export function isStoredText(row: DeviceRow, field: EditorField, text: string): boolean {
  return editorTexts(row)[field] === text;
}

// Leaving `field` of the editor for `row` with the texts `texts`.
export function commitField(row: DeviceRow, field: EditorField, texts: EditorTexts): Commit {
  const stored = editorTexts(row);
  const text = texts[field];
  if (text === stored[field]) return { texts, device: null, refused: false };
  const next = rowRecord(row);
  const shown = { ...texts };
  const refuse = (): Commit => ({ texts: { ...texts, [field]: stored[field] }, device: null, refused: true });
  switch (field) {
    case "name":
      if (!passes("name", text)) return refuse();
      next.name = text;
      break;
    case "ean":
      if (isBlank(text)) next.ean = null;
      else if (passes("ean", text)) {
        // Blanks around the digits are not part of the EAN.
        next.ean = text.trim();
        shown.ean = next.ean;
      }
      else return refuse();
      break;
    case "serial":
      if (isBlank(text)) next.serial = null;
      else if (passes("serial", text)) next.serial = serialOf(text.trim());
      else return refuse();
      break;
    case "channel":
      if (isBlank(text)) {
        next.channel = null;
        next.channel_count = passes("count", texts.count) ? Number(texts.count.trim()) : 1;
      } else if (passes("channel", text)) {
        next.channel = Number(text.trim());
        next.channel_count = 1;
        shown.count = "1";
      } else return refuse();
      break;
    case "count":
      if (isBlank(text)) next.channel_count = 1;
      else if (passes("count", text)) next.channel_count = Number(text.trim());
      else return refuse();
      next.channel = null;
      shown.count = String(next.channel_count);
      break;
  }
  const current = rowRecord(row);
  const changed =
    next.name !== current.name ||
    next.ean !== current.ean ||
    (next.serial === null ? null : String(next.serial)) !== row.serialNumber ||
    next.channel !== current.channel ||
    next.channel_count !== current.channel_count;
  return { texts: shown, device: changed ? next : null, refused: false };
}

export const MIN_LIST_WIDTH = 200;
export const DEFAULT_LIST_WIDTH = 300;

// The list pane's width while it is dragged: between 200 and the page's width less 400
// (the page counting as 1024 wide while its width is not known).
export function clampListWidth(width: number, pageWidth: number | null): number {
  const page = pageWidth && pageWidth > 0 ? pageWidth : 1024;
  const max = Math.max(MIN_LIST_WIDTH, page - 400);
  return Math.min(Math.max(width, MIN_LIST_WIDTH), max);
}
