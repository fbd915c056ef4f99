import { describe, expect, it } from "vitest";
import { createBridgeHost } from "../src/host";
import { debugStateFrom, debugUpdate, EMPTY_DEBUG_STATE, sizeTextValid } from "../src/logic/debug";
import {
  clampListWidth, commitField, editorTexts, fieldInError, fieldProblem, moveRow, rowDetails, rowsFromDevices,
  type DeviceRow,
} from "../src/logic/devices";
import { clampDrag } from "../src/logic/drag";
import { closeRoute, openRoute, routeBase } from "../src/logic/routes";
import { fileStatusText, statusSummary, versionsMatch, type SessionData } from "../src/logic/session";
import { displayShortcut, matchesShortcut } from "../src/logic/shortcuts";
import { getString, parseStrings, stringsFor } from "../src/strings";

describe("string table", () => {
  it("parses lines, skipping comments, blanks and lines without a key", () => {
    const table = parseStrings(" A = one \r\n# B = comment\r\n\r\nno equals sign\r\n = empty key\r\nC=x=y\r\nA = two\r\n");
    expect([...table]).toEqual([["A", "two"], ["C", "x=y"]]);
  });

  it("holds the page's texts, and a language without a table uses English", () => {
    const en = stringsFor("en");
    expect(en.size).toBe(107);
    expect(en.get("ScanningForDevices")).toBe("Scannning for devices...");
    expect(en.get("NoValue")).toBe("-");
    expect(en.get("DebugLogLevel2")).toBe("2 - Add RP1210_SendCommand calls");
    expect(stringsFor("de")).toBe(en);
    // Only the page's own languages: not what every script object has.
    for (const language of ["constructor", "toString", "__proto__", "hasOwnProperty"]) {
      expect(stringsFor(language)).toBe(en);
    }
  });

  it.each([
    ["Missing", [], "Missing"],
    ["T", [], "{0} and {1} and {0}"],
    ["T", ["a", 1234], "a and 1,234 and {0}"],
  ] as const)("getString(%s, %j)", (key, args, expected) => {
    const table = parseStrings("T = {0} and {1} and {0}");
    expect(getString(table, key, [...args])).toBe(expected);
  });
});

describe("shortcuts", () => {
  const press = (key: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {}) => ({
    key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
  });
  it.each([
    ["CommandOrControl+S", press("s", { ctrlKey: true }), true],
    ["CommandOrControl+S", press("S", { metaKey: true }), true],
    ["CommandOrControl+S", press("s"), false],
    ["CommandOrControl+S", press("s", { ctrlKey: true, shiftKey: true }), false],
    ["Alt+F4", press("F4", { altKey: true }), true],
    ["Alt+F4", press("F4", { altKey: true, ctrlKey: true }), false],
    ["mod+Plus", press("=", { ctrlKey: true }), true],
    ["mod+Plus", press("+", { ctrlKey: true }), true],
    ["mod+numsub", press("-", { ctrlKey: true }), true],
    ["mod+num0", press("0", { ctrlKey: true }), true],
  ])("%s against %j gives %s", (shortcut, event, expected) => {
    expect(matchesShortcut(shortcut, event)).toBe(expected);
  });

  it.each([
    ["CommandOrControl+S", "Ctrl+S"],
    ["mod+Plus", "Ctrl++"],
    ["mod+numadd", "Ctrl++"],
    ["Alt+F4", "Alt+F4"],
  ])("%s shows as %s", (shortcut, shown) => expect(displayShortcut(shortcut)).toBe(shown));
});

describe("status", () => {
  const strings = stringsFor("en");
  const base: SessionData = {
    version: "6.1.0.18",
    platform: "windows",
    fullScreenMode: false,
    apiInfo: { dllVersion: "6.1.0.18", ostbusVersion: "8.5" },
    configInfo: { configFile: "C:\\W\\ostrel32.ini", exists: true, version: "6.1", valid: true, modified: false },
  };
  const info = base.configInfo!;

  it.each([
    ["6.1.0.18", "6.1", true],
    ["6", "6", true],
    ["6", "6.0", false],
    ["", "", false],
    [null, "6.1", false],
  ])("versionsMatch(%j, %j) is %s", (a, b, expected) => expect(versionsMatch(a, b)).toBe(expected));

  it.each([
    ["all well", base, true, "RP1210 DLL OK\nConfiguration file OK"],
    ["no session", null, false, "Failed to get RP1210 status"],
    ["no library, no file", { ...base, apiInfo: null, configInfo: { ...info, exists: false, valid: false, version: null } },
      false, "RP1210 DLL not found\nConfiguration file not found"],
    ["library mismatch", { ...base, apiInfo: { dllVersion: "6.2", ostbusVersion: null } }, false,
      "RP1210 DLL version mismatch\nConfiguration file OK"],
    ["empty library text", { ...base, apiInfo: { dllVersion: "", ostbusVersion: null } }, false,
      "RP1210 DLL version mismatch\nConfiguration file OK"],
    ["empty path", { ...base, configInfo: { ...info, configFile: "" } }, false, "RP1210 DLL OK\nConfiguration file not found"],
    ["invalid", { ...base, configInfo: { ...info, valid: false } }, false, "RP1210 DLL OK\nConfiguration file is invalid"],
    ["file mismatch", { ...base, configInfo: { ...info, version: "6.0" } }, false,
      "RP1210 DLL OK\nConfiguration file version mismatch"],
  ])("%s", (_name, session, ok, tooltip) => {
    expect(statusSummary(session as SessionData | null, strings)).toEqual({ ok, tooltip });
  });

  it.each([
    [null, ""],
    [{ ...info, modified: true }, "C:\\W\\ostrel32.ini (Modified)"],
    [{ ...info, exists: false }, "C:\\W\\ostrel32.ini - Configuration file not found"],
  ])("file text for %j", (configInfo, text) => {
    expect(fileStatusText({ ...base, configInfo }, strings)).toBe(text);
  });
});

describe("dialog routes", () => {
  it.each([
    ["About", "About"],
    ["Item/3/12", "Item"],
    [" ", null],
    ["Item/x", null],
  ])("base of %j is %j", (route, base) => expect(routeBase(route)).toBe(base));

  it("keeps open routes without repeats, in opening order", () => {
    let routes = openRoute([], "About");
    routes = openRoute(routes, "Item/1");
    routes = openRoute(routes, "About");
    routes = openRoute(routes, "bad/x");
    expect(routes).toEqual(["About", "Item/1"]);
    expect(closeRoute(routes, "About")).toEqual(["Item/1"]);
  });
});

describe("dialog drag", () => {
  const start = { left: 100, top: 150, right: 500, bottom: 350 };
  const window = { width: 800, height: 600 };
  it.each([
    [10, 20, { x: 10, y: 20 }],
    [-500, -500, { x: -100, y: -118 }],
    [500, 500, { x: 300, y: 250 }],
  ])("a move of (%i, %i) becomes %j", (dx, dy, moved) => expect(clampDrag(dx, dy, start, window)).toEqual(moved));
});

describe("device rows", () => {
  const rows = rowsFromDevices([
    { name: "A", ean: "23-30130-00752-9", serial: 12, channel: 0 },
    { name: "B", ean: "", channel_count: 2 },
    { name: "C" },
  ]);

  it("are built from the devices, an empty EAN counting as none", () => {
    expect(rows[1]).toEqual({
      id: "1", deviceIndex: 1, name: "B", deviceEan: null, serialNumber: null, channel: null, channelCount: 2,
    });
    expect(rowsFromDevices(null)).toEqual([]);
    const labels = { ean: "EAN", serial: "S/N", channel: "CH" };
    expect(rowDetails(rows[0], labels)).toBe("EAN: 23-30130-00752-9, S/N: 12, CH: 0");
    expect(rowDetails(rows[2], labels)).toBe("");
  });

  it.each([
    // from, to, selected before, names after, selected after
    [0, 2, "0", "BCA", "2"],
    [2, 0, "2", "CAB", "0"],
    [0, 2, "1", "BCA", "0"],
    [0, 2, "2", "BCA", "1"],
    [2, 0, "0", "CAB", "1"],
    [2, 1, "0", "ACB", "0"],
    [1, 2, null, "ACB", null],
  ])("moving %i to %i with %j selected", (from, to, selected, names, after) => {
    const moved = moveRow({ rows, selected }, from, to)!;
    expect(moved.rows.map((r) => r.name).join("")).toBe(names);
    expect(moved.rows.map((r) => r.id)).toEqual(["0", "1", "2"]);
    expect(moved.selected).toBe(after);
  });

  it("refuses a move outside the rows", () => {
    expect(moveRow({ rows, selected: null }, 0, 3)).toBeNull();
    expect(moveRow({ rows, selected: null }, -1, 0)).toBeNull();
  });

  it.each([
    [100, null, 200],
    [700, null, 624],
    [700, 500, 200],
    [350, 1000, 350],
  ])("list width %i on a page %j wide is %i", (width, page, expected) => {
    expect(clampListWidth(width, page)).toBe(expected);
  });
});

describe("device editor", () => {
  const row: DeviceRow = {
    id: "1", deviceIndex: 1, name: "Dev", deviceEan: "23-1", serialNumber: "5", channel: null, channelCount: 3,
  };
  const texts = editorTexts(row);

  // The name rule as its text (ErrorInvalidName) gives it: letters, numbers, , . / - _ and
  // single spaces; at least one letter or number.
  it.each([
    ["Dev 2", false],
    ["Gerät Nº 2, Süd", false],
    ["a,b./c-d_e", false],
    ["7", false],
    ["Dev (2)", true],
    ["Dev  2", true],
    ["Dev   ", true],
    ["Dev ", true],
    [" Dev", true],
    ["Dev\t2", true],
    ["Dev\u00a02", true],
    ["", true],
    ["   ", true],
    ["a;b", true],
    [" - ", true],
    ["-", true],
    ["_._", true],
  ] as const)("name %j in error: %s", (text, error) => {
    expect(fieldInError("name", text)).toBe(error);
    expect(fieldProblem("name", text)).toEqual(error ? { key: "ErrorInvalidName", args: [] } : null);
  });

  it.each([
    ["ean", "--", true],
    ["count", "0", true],
    ["count", "4294967295", false],
    ["channel", "4294967296", true],
    ["ean", "", false],
    ["ean", " 23-1 ", false],
    ["ean", "23a", true],
    ["serial", "12x", true],
    ["serial", "9007199254740993", false],
    ["serial", "18446744073709551615", false],
    ["serial", "18446744073709551616", true],
    ["count", "", false],
    ["channel", "-1", true],
  ] as const)("%s %j in error: %s", (field, text, error) => expect(fieldInError(field, text)).toBe(error));

  const sent = (overrides: object) => ({ name: "Dev", ean: "23-1", serial: 5, channel: null, channel_count: 3, ...overrides });

  it.each([
    ["name", "Dev 2", { name: "Dev 2" }, {}],
    ["name", "Dev 2 ", null, { name: "Dev" }],
    ["name", "Dev", null, {}],
    ["name", "bad;name", null, { name: "Dev" }],
    ["ean", "", { ean: null }, {}],
    ["ean", " 23-2 ", { ean: "23-2" }, { ean: "23-2" }],
    ["ean", "x", null, { ean: "23-1" }],
    ["serial", "007", { serial: 7 }, {}],
    ["serial", "9007199254740993", { serial: 9007199254740993n }, {}],
    ["serial", "5", null, {}],
    ["serial", "", { serial: null }, {}],
    ["serial", "5a", null, { serial: "5" }],
    ["channel", "1", { channel: 1, channel_count: 1 }, { count: "1" }],
    ["channel", "", null, {}],
    ["channel", "x", null, { channel: "" }],
    ["count", "4", { channel_count: 4 }, { count: "4" }],
    ["count", "", { channel_count: 1 }, { count: "1" }],
    ["count", "z", null, { count: "3" }],
  ] as const)("leaving %s with %j", (field, text, change, shown) => {
    const commit = commitField(row, field, { ...texts, [field]: text });
    expect(commit.device).toEqual(change === null ? null : sent(change));
    expect(commit.texts).toEqual({ ...texts, [field]: text, ...shown });
  });

  it("clearing the channel keeps the count field's number, or 1", () => {
    const oneChannel: DeviceRow = { ...row, channel: 2, channelCount: 1 };
    const t = editorTexts(oneChannel);
    expect(commitField(oneChannel, "channel", { ...t, channel: "" }).device).toEqual(
      sent({ channel: null, channel_count: 1 }),
    );
    expect(commitField(oneChannel, "channel", { ...t, channel: "", count: "" }).device).toEqual(
      sent({ channel: null, channel_count: 1 }),
    );
    expect(commitField(oneChannel, "channel", { ...t, channel: "", count: "2" }).device).toEqual(
      sent({ channel: null, channel_count: 2 }),
    );
  });
});

describe("debug settings", () => {
  it("fills absent values, a null record counting as empty", () => {
    expect(debugStateFrom(null)).toEqual({ level: 0, file: "", maxSize: 0, sizeText: "", mode: "replace" });
    expect(debugStateFrom({ level: 2, file: "x.log", max_size: 10, mode: "append" })).toEqual({
      level: 2, file: "x.log", maxSize: 10, sizeText: "10", mode: "append",
    });
  });

  const state = debugStateFrom({ level: 1, file: "a.log" });
  it.each([
    [{ level: 2 }, { level: 2 }],
    [{ level: 1 }, null],
    [{ file: "a.log" }, null],
    [{ file: "" }, { file: "" }],
    [{ max_size: 0 }, null],
    [{ max_size: 12 }, { max_size: 12 }],
    [{ mode: "append" as const }, { mode: "append" }],
  ])("change %j sends %j", (change, update) => expect(debugUpdate(state, change)).toEqual(update));

  it("sends a level chosen before any values arrived", () => {
    expect(debugUpdate(EMPTY_DEBUG_STATE, { level: 0 })).toEqual({ level: 0 });
  });

  it.each([
    ["12", true],
    [" 12 ", true],
    ["", false],
    ["1a", false],
    ["-1", false],
    ["4294967295", true],
    ["4294967296", false],
  ])("size %j valid: %s", (text, valid) => expect(sizeTextValid(text)).toBe(valid));
});

describe("bridge host", () => {
  function bridge() {
    const sent: Record<string, unknown>[] = [];
    let deliver: (text: string) => void = () => {};
    const host = createBridgeHost({
      send: (text) => sent.push(JSON.parse(text)),
      onMessage: (listener) => {
        deliver = listener;
      },
    });
    return { host, sent, deliver: (message: unknown) => deliver(JSON.stringify(message)) };
  }

  it("sends commands as messages and settles them by their answers", async () => {
    const { host, sent, deliver } = bridge();
    const first = host.invoke("add_device", { device: { name: "A" } });
    const second = host.invoke("get_devices");
    expect(sent).toEqual([
      { id: 1, cmd: "add_device", args: { device: { name: "A" } } },
      { id: 2, cmd: "get_devices", args: {} },
    ]);
    deliver({ id: 2, error: "No device configuration found" });
    deliver({ id: 1, result: 0 });
    await expect(first).resolves.toBe(0);
    await expect(second).rejects.toBe("No device configuration found");
  });

  it("hands the back end's events and the page's own to their listeners", async () => {
    const { host, deliver } = bridge();
    const seen: unknown[] = [];
    const unlisten = await host.listen("device-list-changed", (p) => seen.push(p));
    await host.listen("request-failed", (p) => seen.push(p));
    deliver({ event: "device-list-changed", payload: null });
    await host.emit("request-failed", { title: "T", message: "M" });
    unlisten();
    deliver({ event: "device-list-changed", payload: [] });
    expect(seen).toEqual([null, { title: "T", message: "M" }]);
  });

  it("refuses commands without a back end", async () => {
    await expect(createBridgeHost(null).invoke("get_devices")).rejects.toBe("The back end is not connected");
  });
});
