/// <reference types="vite/client" />
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import styleSheet from "../src/styles.css?raw";
import { Failure, FakeHost, renderPage, SESSION } from "./fakeHost";

const DEVICES = [
  { name: "Alpha", ean: "23-30130-00752-9", serial: 12, channel: 0 },
  { name: "Beta", channel_count: 3 },
  { name: "", serial: 7 },
];

// DEVICES as the page sends them back.
const DEVICES_SENT = [{ name: "Alpha", ean: "23-30130-00752-9", serial: 12, channel: 0, channel_count: null }];

// The device rows' own buttons (which select the row), in list order.
const deviceRows = () => [...document.querySelectorAll<HTMLElement>(".deviceRow .rowSelect")];
const rowNames = () => deviceRows().map((row) => row.querySelector(".rowName")!.textContent);
const errorDialog = () => {
  const dialog = document.querySelector(".errorDialog") as HTMLElement;
  return [within(dialog).getByRole("heading").textContent, dialog.querySelector(".dialogText")!.textContent];
};
const field = (name: string) => document.querySelector(`input[name="${name}"]`) as HTMLInputElement;

async function pageWithDevices(host = new FakeHost()) {
  await renderPage(host);
  await host.fire("device-list-changed", DEVICES);
  return host;
}

async function edit(name: string, text: string, leave: "blur" | "enter" = "blur") {
  const input = field(name);
  input.focus();
  fireEvent.change(input, { target: { value: text } });
  await act(async () => {
    if (leave === "enter") fireEvent.keyDown(input, { key: "Enter" });
    else fireEvent.blur(input);
  });
}

describe("device list", () => {
  it("shows the empty list without a dialog while no file is loaded, and fills as soon as the list arrives", async () => {
    const host = new FakeHost().answer("get_devices", new Failure("No device configuration found"));
    await renderPage(host);
    expect(document.querySelector(".errorDialog")).toBeNull();
    expect(screen.getByText("No configured devices")).toBeTruthy();

    await host.fire("device-list-changed", DEVICES);
    expect(rowNames()).toEqual(["Alpha", "Beta", "(untitled)"]);
    const details = deviceRows().map((row) => row.querySelector(".rowDetails")?.textContent ?? null);
    expect(details).toEqual(["EAN: 23-30130-00752-9, S/N: 12, CH: 0", null, "S/N: 7"]);
    expect(screen.getByText("Select a device to see details")).toBeTruthy();

    await host.fire("device-list-changed", null);
    expect(screen.getByText("No configured devices")).toBeTruthy();
  });

  it.each([
    ["a file that could not be read", false, { ...SESSION, configInfo: { ...SESSION.configInfo, valid: false } }],
    ["a missing file", false, { ...SESSION, configInfo: { ...SESSION.configInfo, exists: false, valid: false } }],
    ["a loaded file", true, SESSION],
  ])("a failed list with %s is reported: %s", async (_, reported, session) => {
    const host = new FakeHost().answer("get_session_data", session).answer("get_devices", new Failure("Failed to lock config state: poisoned"));
    await renderPage(host);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Configure devices" })));
    expect(host.commands("get_devices")).toHaveLength(2);
    expect(document.querySelector(".errorDialog") !== null).toBe(reported);
  });

  it("changes one row on device-changed and clears the selection on config-loaded", async () => {
    const host = await pageWithDevices();
    fireEvent.click(deviceRows()[1]);
    expect(field("name").value).toBe("Beta");
    await host.fire("device-changed", { deviceIndex: 1, device: { name: "Beta 2", channel: 1, channel_count: 1 } });
    expect(rowNames()).toEqual(["Alpha", "Beta 2", "(untitled)"]);
    expect([field("name").value, field("channel").value, field("count").value]).toEqual(["Beta 2", "1", "1"]);
    await host.fire("config-loaded", {});
    expect(screen.getByText("Select a device to see details")).toBeTruthy();
  });

  it("adds a device by hand and selects it once the list has it", async () => {
    const host = new FakeHost().answer("add_device", 3);
    await pageWithDevices(host);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add device" })));
    expect(host.commands("add_device")[0].args).toEqual({
      device: { name: "Ostrel device", ean: null, serial: null, channel: null, channel_count: 1 },
    });
    expect(screen.queryByRole("heading", { name: "Edit device" })).toBeNull();
    // jsdom lays nothing out: the test sees which row the page brings into view.
    const shown: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      shown.push(this);
    };
    try {
      await host.fire("device-list-changed", [...DEVICES, { name: "Ostrel device", channel_count: 1 }]);
    } finally {
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
    expect(deviceRows()[3].getAttribute("aria-current")).toBe("true");
    expect(field("name").value).toBe("Ostrel device");
    expect(shown).toEqual([deviceRows()[3].closest(".deviceRow")]);
  });

  it("gives each row its whole name as a title, the ellipsis cutting only what is shown", async () => {
    const long = "A".repeat(300);
    const host = new FakeHost();
    await renderPage(host);
    await host.fire("device-list-changed", [{ name: long }, { name: "" }]);
    expect(deviceRows().map((row) => row.querySelector(".rowName")!.getAttribute("title"))).toEqual([long, "(untitled)"]);
  });

  it("removes a device, leaving nothing selected", async () => {
    const host = await pageWithDevices();
    fireEvent.click(deviceRows()[2]);
    await act(async () => fireEvent.click(within(deviceRows()[2].closest("li")!).getByRole("button", { name: "Remove (untitled)" })));
    expect(host.commands("remove_device")[0].args).toEqual({ index: 2 });
    expect(screen.getByText("Select a device to see details")).toBeTruthy();
  });

  it("shows every blank of a name, as the file holds it", async () => {
    const host = new FakeHost();
    await renderPage(host);
    // jsdom lays nothing out, but it applies the page's style sheet to each element.
    const style = document.createElement("style");
    style.textContent = styleSheet;
    document.head.append(style);
    try {
      await host.fire("device-list-changed", [{ name: "Old  name (2)" }, { name: "Old name (2)" }, { name: " lead" }]);
      const names = [...document.querySelectorAll<HTMLElement>(".deviceRow .rowName")];
      expect(names.map((name) => name.textContent)).toEqual(["Old  name (2)", "Old name (2)", " lead"]);
      for (const name of names) expect(["pre", "pre-wrap", "break-spaces"]).toContain(getComputedStyle(name).whiteSpace);
    } finally {
      style.remove();
    }
  });

  it("reports a failed automatic configuration with its own title", async () => {
    const host = new FakeHost().answer("autoconfigure_devices", new Failure("No connected devices found. Check the connection and try again."));
    await pageWithDevices(host);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Autoconfigure connected devices" })));
    expect(errorDialog()).toEqual(["Autoconfiguration failed", "No connected devices found. Check the connection and try again."]);
  });
});

describe("reordering", () => {
  const drag = async (from: number, to: number) => {
    const rows = deviceRows();
    const handle = rows[from].closest("li")!.querySelector(".dragHandle")!;
    fireEvent.dragStart(handle);
    fireEvent.dragOver(rows[to].closest("li")!);
    await act(async () => fireEvent.drop(rows[to].closest("li")!));
  };

  it("moves the row at once, keeps it selected and asks the back end", async () => {
    const host = await pageWithDevices();
    const answers = host.hold("reorder_device");
    fireEvent.click(deviceRows()[0]);
    await drag(0, 2);
    expect(rowNames()).toEqual(["Beta", "(untitled)", "Alpha"]);
    expect(deviceRows()[2].getAttribute("aria-current")).toBe("true");
    expect(host.commands("reorder_device")[0].args).toEqual({ srcIndex: 0, destIndex: 2 });
    await act(async () => answers[0].resolve(null));
    expect(rowNames()).toEqual(["Beta", "(untitled)", "Alpha"]);
  });

  it("puts rows and selection back when the back end refuses", async () => {
    const host = new FakeHost().answer("reorder_device", new Failure("Device index 5 out of bounds (3 devices)"));
    await pageWithDevices(host);
    fireEvent.click(deviceRows()[1]);
    await drag(2, 0);
    expect(rowNames()).toEqual(["Alpha", "Beta", "(untitled)"]);
    expect(deviceRows()[1].getAttribute("aria-current")).toBe("true");
    expect(errorDialog()).toEqual(["Failed to update configuration", "Device index 5 out of bounds (3 devices)"]);
  });

  it("does nothing for a drop on the same row", async () => {
    const host = await pageWithDevices();
    await drag(1, 1);
    expect(host.commands("reorder_device")).toHaveLength(0);
  });
});

describe("keyboard", () => {
  const rows = deviceRows;
  const removeButtonOf = (row: HTMLElement) => row.closest("li")!.querySelector<HTMLElement>(".rowActions button")!;
  const key = async (target: Element, init: KeyboardEventInit) => {
    await act(async () => void fireEvent.keyDown(target, init));
  };

  it("moves between rows with the arrow keys and opens the focused row with Enter or Space", async () => {
    await pageWithDevices();
    rows()[0].focus();
    await key(rows()[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows()[1]);
    await key(rows()[1], { key: "Enter" });
    expect(field("name").value).toBe("Beta");
    await key(rows()[1], { key: "ArrowDown" });
    await key(rows()[2], { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows()[2]);
    await key(rows()[2], { key: " " });
    expect(rows()[2].getAttribute("aria-current")).toBe("true");
    await key(rows()[2], { key: "Home" });
    expect(document.activeElement).toBe(rows()[0]);
    await key(rows()[0], { key: "ArrowUp" });
    expect(document.activeElement).toBe(rows()[0]);
    // Enter on the row's own remove button removes; it does not open the row.
    const removeButton = within(rows()[1].closest("li")!).getByRole("button", { name: "Remove Beta" });
    await key(removeButton, { key: "Enter" });
    expect(rows()[1].getAttribute("aria-current")).toBe("false");
  });

  it("names the device of each Remove button", async () => {
    await pageWithDevices();
    const names = rows().map((row) => removeButtonOf(row).getAttribute("aria-label"));
    expect(names).toEqual(["Remove Alpha", "Remove Beta", "Remove (untitled)"]);
  });

  it.each([
    // row removed, the list the back end sends afterwards, what then holds the focus
    [1, [DEVICES[0], DEVICES[2]], "row 1"],
    [2, DEVICES.slice(0, 2), "row 1"],
    [0, [], "empty list"],
  ] as const)("a removal by the keyboard (row %i) moves the focus where Enter removes nothing, and is announced", async (index, after, focus) => {
    const host = new FakeHost();
    await renderPage(host);
    const before = index === 0 && after.length === 0 ? [DEVICES[1]] : DEVICES;
    await host.fire("device-list-changed", before);
    const answers = host.hold("remove_device");
    const removeButton = removeButtonOf(rows()[index]);
    const name = removeButton.getAttribute("aria-label")!.replace(/^Remove /, "");
    removeButton.focus();
    await act(async () => void fireEvent.click(removeButton));
    expect(host.commands("remove_device").map((c) => c.args)).toEqual([{ index }]);
    // A second Enter, on whatever holds the focus now, removes nothing.
    const second = document.activeElement as HTMLElement;
    expect(second.getAttribute("aria-label") ?? "").not.toMatch(/^Remove/);
    await key(second, { key: "Enter" });
    expect(host.commands("remove_device")).toHaveLength(1);

    // The back end sends the new list, then answers.
    await host.fire("device-list-changed", after);
    await act(async () => answers[0].resolve(null));
    const expected = focus === "empty list" ? screen.getByText("No configured devices") : rows()[1];
    expect(document.activeElement).toBe(expected);
    expect(screen.getByRole("status").textContent).toBe(`Removed ${name}`);
    await key(document.activeElement!, { key: "Enter" });
    expect(host.commands("remove_device")).toHaveLength(1);
  });

  it("announces nothing when the removal fails", async () => {
    const host = new FakeHost().answer("remove_device", new Failure("Device index 1 out of bounds (1 devices)"));
    await pageWithDevices(host);
    const removeButton = within(rows()[1].closest("li")!).getByRole("button", { name: "Remove Beta" });
    await act(async () => void fireEvent.click(removeButton));
    expect(screen.getByRole("status").textContent).toBe("");
    expect(errorDialog()).toEqual(["Failed to update configuration", "Device index 1 out of bounds (1 devices)"]);
  });

  it("reorders the focused row with Alt and the arrow keys, the focus following it", async () => {
    const host = await pageWithDevices();
    rows()[0].focus();
    await key(rows()[0], { key: "ArrowDown", altKey: true });
    expect(rowNames()).toEqual(["Beta", "Alpha", "(untitled)"]);
    expect(document.activeElement).toBe(rows()[1]);
    await key(rows()[1], { key: "ArrowUp", altKey: true });
    await key(rows()[0], { key: "ArrowUp", altKey: true });
    expect(host.commands("reorder_device").map((c) => c.args)).toEqual([
      { srcIndex: 0, destIndex: 1 },
      { srcIndex: 1, destIndex: 0 },
    ]);
    expect(document.activeElement).toBe(rows()[0]);
  });
});

describe("editor", () => {
  it.each([
    // row, field, typed, how it is left, device sent (null: nothing), fields shown afterwards
    [1, "channel", "1", "blur", { name: "Beta", ean: null, serial: null, channel: 1, channel_count: 1 }, { channel: "1", count: "1" }],
    [1, "serial", "007", "enter", { name: "Beta", ean: null, serial: 7, channel: null, channel_count: 3 }, { serial: "007" }],
    // Blanks around an EAN are dropped: the back end's save would refuse them.
    [0, "ean", " 23-1 ", "blur", { name: "Alpha", ean: "23-1", serial: 12, channel: 0, channel_count: null }, { ean: "23-1" }],
    // A serial number beyond a script number's exact range keeps every digit.
    [1, "serial", "18446744073709551615", "blur",
      { name: "Beta", ean: null, serial: 18446744073709551615n, channel: null, channel_count: 3 }, {}],
    [1, "serial", "18446744073709551616", "blur", null, { serial: "" }],
    [0, "count", "2", "blur", { name: "Alpha", ean: "23-30130-00752-9", serial: 12, channel: null, channel_count: 2 }, { count: "2" }],
    [0, "name", "Bad; name", "blur", null, { name: "Alpha" }],
    // The rule's text allows no brackets, one blank at a time, and none at either end.
    [0, "name", "Alpha (2)", "blur", null, { name: "Alpha" }],
    [0, "name", "Alpha  2", "enter", null, { name: "Alpha" }],
    [0, "name", " Alpha 2", "blur", null, { name: "Alpha" }],
    [0, "name", "Alpha 2 ", "blur", null, { name: "Alpha" }],
    [0, "name", "Alpha 2", "blur", { name: "Alpha 2", ean: "23-30130-00752-9", serial: 12, channel: 0, channel_count: null }, {}],
    // The file and the driver may hold any letters.
    [0, "name", "Gerät Nº 2, Süd", "enter", { name: "Gerät Nº 2, Süd", ean: "23-30130-00752-9", serial: 12, channel: 0, channel_count: null }, {}],
    // What the save refuses is refused here, before it is sent.
    [0, "ean", "---", "blur", null, { ean: "23-30130-00752-9" }],
    [1, "count", "0", "blur", null, { count: "3" }],
    [1, "channel", "4294967296", "blur", null, { channel: "" }],
    [0, "name", "Alpha", "enter", null, { name: "Alpha" }],
    [1, "count", "x", "blur", null, { count: "3" }],
  ] as const)("row %i: %s typed %j", async (index, name, typed, leave, sent, shown) => {
    const host = await pageWithDevices();
    fireEvent.click(deviceRows()[index]);
    await edit(name, typed, leave);
    const updates = host.commands("update_device");
    expect(updates.map((u) => u.args)).toEqual(sent === null ? [] : [{ index, device: sent }]);
    for (const [key, value] of Object.entries(shown)) expect(field(key).value).toBe(value);
    // Enter commits the field and leaves the focus in it.
    if (leave === "enter") expect(document.activeElement).toBe(field(name));
  });

  it("keeps a large serial number whole when another field of its device changes", async () => {
    const host = await pageWithDevices();
    await host.fire("device-list-changed", [{ name: "Big", serial: 9007199254740993n }]);
    fireEvent.click(deviceRows()[0]);
    expect(field("serial").value).toBe("9007199254740993");
    await edit("name", "Bigger");
    expect(host.commands("update_device").map((u) => u.args)).toEqual([
      { index: 0, device: { name: "Bigger", ean: null, serial: 9007199254740993n, channel: null, channel_count: null } },
    ]);
  });

  it.each([["ctrl", { ctrlKey: true }], ["meta", { metaKey: true }]] as const)(
    "Ctrl+S (%s) while a field is edited commits that field, then saves",
    async (_, modifier) => {
      const host = await pageWithDevices();
      fireEvent.click(deviceRows()[0]);
      const input = field("name");
      input.focus();
      fireEvent.change(input, { target: { value: "Alpha 2" } });
      await act(async () => {
        fireEvent.keyDown(input, { key: "s", ...modifier });
      });
      expect(host.calls.filter((c) => c.command !== "get_session_data" && c.command !== "get_devices")).toEqual([
        { command: "update_device", args: { index: 0, device: { ...DEVICES_SENT[0], name: "Alpha 2" } } },
        { command: "save_config", args: {} },
      ]);
      expect(document.activeElement).toBe(input);
    },
  );

  it("names each field by its caption alone and reads its value as the value; a refused text's reason is its description", async () => {
    await pageWithDevices();
    fireEvent.click(deviceRows()[0]);
    const shown = [
      ["Device name", "Alpha"],
      ["Device EAN", "23-30130-00752-9"],
      ["Serial number", "12"],
      ["Channel number (the first channel is 0)", "0"],
      ["Number of channels", ""],
    ];
    for (const [caption, value] of shown) expect((screen.getByRole("textbox", { name: caption }) as HTMLInputElement).value).toBe(value);
    fireEvent.change(field("ean"), { target: { value: "--" } });
    expect(screen.getByRole("textbox", { name: "Device EAN" })).toBe(field("ean"));
    expect(screen.getByRole("textbox", { description: "Only digits and dashes are allowed, with at least one digit." })).toBe(field("ean"));
  });

  it("marks a field while its text fails the check", async () => {
    await pageWithDevices();
    fireEvent.click(deviceRows()[0]);
    const cases: [string, string, string][] = [
      ["name", "", "true"],
      ["name", "Dev_1 (a)", "true"],
      ["name", "Dev_1 a", "false"],
      ["ean", "", "false"],
      ["ean", "12a", "true"],
      ["serial", "1.5", "true"],
    ];
    for (const [name, text, invalid] of cases) {
      fireEvent.change(field(name), { target: { value: text } });
      expect(field(name).getAttribute("aria-invalid")).toBe(invalid);
    }
    expect(field("ean").placeholder).toBe("-");
  });

  it.each([
    ["name", "Bad; name", "Only letters, numbers and the special characters , . / - _ and single spaces are allowed. Must contain at least one letter or number."],
    ["name", "  ", "Only letters, numbers and the special characters , . / - _ and single spaces are allowed. Must contain at least one letter or number."],
    ["name", "Dev (2)", "Only letters, numbers and the special characters , . / - _ and single spaces are allowed. Must contain at least one letter or number."],
    ["name", "Dev ", "Only letters, numbers and the special characters , . / - _ and single spaces are allowed. Must contain at least one letter or number."],
    ["ean", "--", "Only digits and dashes are allowed, with at least one digit."],
    ["serial", "18446744073709551616", "Enter a whole number from 0 to 18446744073709551615."],
    ["channel", "-1", "Enter a whole number from 0 to 4294967295."],
    ["count", "0", "Enter a whole number from 1 to 4294967295."],
  ] as const)("a refused %s (%j) says why at the field while typed and after it was left", async (name, typed, message) => {
    await pageWithDevices();
    fireEvent.click(deviceRows()[0]);
    const input = field(name);
    fireEvent.change(input, { target: { value: typed } });
    const helpOf = () => document.getElementById(input.getAttribute("aria-describedby") ?? "")?.textContent;
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(helpOf()).toBe(message);
    await act(async () => fireEvent.blur(input));
    expect(helpOf()).toBe(message);
    // Typing again takes the message away until the text fails again.
    fireEvent.change(input, { target: { value: "1" } });
    expect(helpOf() ?? null).toBeNull();
  });

  it.each([
    // a device read from the file, the field passed through
    [{ name: "Old  name (2)", channel_count: 1 }, "name"],
    [{ name: " lead", channel_count: 1 }, "name"],
    [{ name: "Box", ean: "--", channel_count: 1 }, "ean"],
    [{ name: "Box", channel_count: 0 }, "count"],
    [{ name: "Box" }, "count"],
    [{ name: "Box", channel: 2 }, "channel"],
  ] as const)("a field of %j passed through (%s), or typed back to its stored text, is no change", async (device, name) => {
    const host = await pageWithDevices();
    await host.fire("device-list-changed", [device]);
    fireEvent.click(deviceRows()[0]);
    const input = field(name);
    const stored = input.value;
    const unmarked = () => {
      expect(input.getAttribute("aria-invalid")).toBe("false");
      expect(input.getAttribute("aria-describedby")).toBeNull();
      expect(document.querySelector(".fieldMessage")).toBeNull();
    };
    // Tab in, Tab out.
    input.focus();
    await act(async () => fireEvent.blur(input));
    unmarked();
    expect(input.value).toBe(stored);
    // Typed, then typed back before it is left.
    input.focus();
    fireEvent.change(input, { target: { value: `${stored}x` } });
    fireEvent.change(input, { target: { value: stored } });
    unmarked();
    await act(async () => fireEvent.blur(input));
    unmarked();
    expect(host.commands("update_device")).toEqual([]);
  });

  it("does not mark values read from the file before they are edited", async () => {
    const host = await pageWithDevices();
    await host.fire("device-list-changed", [{ name: "Gerät*ü", ean: "--", channel_count: 0 }]);
    fireEvent.click(deviceRows()[0]);
    for (const name of ["name", "ean", "count"]) expect(field(name).getAttribute("aria-invalid")).toBe("false");
  });

  it("keeps a name from the file or the driver as it is when another field of its device changes", async () => {
    const host = await pageWithDevices();
    await host.fire("device-list-changed", [{ name: " Linkbox (2)  Duo ", channel_count: 2 }]);
    fireEvent.click(deviceRows()[0]);
    expect(field("name").value).toBe(" Linkbox (2)  Duo ");
    await edit("serial", "5");
    expect(host.commands("update_device").map((u) => u.args)).toEqual([
      { index: 0, device: { name: " Linkbox (2)  Duo ", ean: null, serial: 5, channel: null, channel_count: 2 } },
    ]);
  });

  it("reports a refused update and shows the stored values with the next event", async () => {
    const host = new FakeHost().answer("update_device", new Failure("Device index 1 out of bounds (1 devices)"));
    await pageWithDevices(host);
    fireEvent.click(deviceRows()[1]);
    await edit("name", "Gamma");
    expect(errorDialog()).toEqual(["Failed to update configuration", "Device index 1 out of bounds (1 devices)"]);
    expect(field("name").value).toBe("Gamma");
    // The next event shows the stored values again, although they did not change.
    await host.fire("device-list-changed", DEVICES);
    expect(field("name").value).toBe("Beta");
  });
});

describe("scan popover", () => {
  it("shows the scanning text, then the connected devices, and adds the one chosen", async () => {
    const host = new FakeHost().answer("add_device", 3);
    const scans = host.hold("scan_for_devices");
    await pageWithDevices(host);
    fireEvent.click(screen.getByRole("button", { name: "Add connected device" }));
    const popover = screen.getByRole("dialog", { name: "Add connected device" });
    expect(popover.textContent).toBe("Scannning for devices...");
    await act(async () =>
      scans[0].resolve([
        { deviceName: "Ostrel Dual", deviceEan: "23-30130-00752-9", serialNumber: 1001, channelCount: 2 },
        { deviceName: "Ostrel Single", deviceEan: "", serialNumber: 0, channelCount: 1 },
      ]),
    );
    const found = within(popover).getAllByRole("option");
    expect(found.map((row) => row.textContent)).toEqual(["Ostrel DualS/N: 1001", "Ostrel Single"]);
    await act(async () => fireEvent.click(found[0]));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(host.commands("add_device")[0].args).toEqual({
      device: { name: "Ostrel Dual", ean: "23-30130-00752-9", serial: 1001, channel: null, channel_count: 2 },
    });
  });

  it.each([
    [[], "No connected devices", null],
    [new Failure("driver missing"), "Scannning for devices...", ["Failed to scan for devices", "driver missing"]],
  ])("an answer of %j shows %j", async (answer, text, error) => {
    const host = new FakeHost().answer("scan_for_devices", answer);
    await pageWithDevices(host);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add connected device" })));
    expect(document.querySelector(".popover")!.textContent).toBe(text);
    if (error) expect(errorDialog()).toEqual(error);
  });
});

describe("scan popover keyboard", () => {
  it("gives the results the focus, moves with the arrow keys, chooses with Enter; Escape gives the focus back", async () => {
    const host = new FakeHost().answer("add_device", 3).answer("scan_for_devices", [
      { deviceName: "Ostrel Dual", deviceEan: "23-30130-00752-9", serialNumber: 1001, channelCount: 2 },
      { deviceName: "Ostrel Single", deviceEan: "23-30130-00752-8", serialNumber: 1002, channelCount: 1 },
    ]);
    await pageWithDevices(host);
    const link = screen.getByRole("button", { name: "Add connected device" });
    link.focus();
    await act(async () => fireEvent.click(link));
    const popover = screen.getByRole("dialog", { name: "Add connected device" });
    const found = within(popover).getAllByRole("option");
    expect(document.activeElement).toBe(found[0]);
    fireEvent.keyDown(found[0], { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(link);

    await act(async () => fireEvent.click(link));
    const again = within(screen.getByRole("dialog", { name: "Add connected device" })).getAllByRole("option");
    fireEvent.keyDown(again[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(again[1]);
    await act(async () => void fireEvent.keyDown(again[1], { key: "Enter" }));
    expect(host.commands("add_device").map((c) => (c.args.device as { name: string }).name)).toEqual(["Ostrel Single"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps Tab inside, and closes on Escape or when the focus is moved out", async () => {
    const host = new FakeHost().answer("scan_for_devices", [
      { deviceName: "Ostrel Dual", deviceEan: "23-30130-00752-9", serialNumber: 1001, channelCount: 2 },
      { deviceName: "Ostrel Single", deviceEan: "23-30130-00752-8", serialNumber: 1002, channelCount: 1 },
    ]);
    await pageWithDevices(host);
    const link = screen.getByRole("button", { name: "Add connected device" });
    const open = async () => {
      link.focus();
      await act(async () => fireEvent.click(link));
      return within(screen.getByRole("dialog", { name: "Add connected device" })).getAllByRole("option");
    };
    const found = await open();
    for (const [key, shiftKey, to] of [["Tab", false, 1], ["Tab", false, 0], ["Tab", true, 1]] as const) {
      const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
      act(() => void document.activeElement!.dispatchEvent(event));
      expect(event.defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(found[to]);
    }
    // Escape closes it also when the focus is not in it.
    act(() => (document.activeElement as HTMLElement).blur());
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(link);

    await open();
    const add = screen.getByRole("button", { name: "Add device" });
    act(() => add.focus());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(add);
  });

  it("closes on Escape while it still scans", async () => {
    const host = new FakeHost();
    host.hold("scan_for_devices");
    await pageWithDevices(host);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add connected device" })));
    const popover = screen.getByRole("dialog", { name: "Add connected device" });
    expect(popover.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("list width", () => {
  it("is a named divider in the Tab order that the arrow keys, Home and End move, storing each width", async () => {
    const host = new FakeHost();
    await renderPage(host);
    const pane = screen.getByTestId("list-pane");
    const divider = screen.getByRole("separator", { name: "Device list width" });
    expect(divider.tabIndex).toBe(0);
    expect(divider.getAttribute("aria-orientation")).toBe("vertical");
    expect(divider.getAttribute("aria-controls")).toBe(pane.id);
    // The page's width is not known here: it counts as 1024, the widest list as 624.
    expect([divider.getAttribute("aria-valuemin"), divider.getAttribute("aria-valuemax")]).toEqual(["200", "624"]);
    const steps = [
      // key, width after it
      ["ArrowRight", 310],
      ["ArrowRight", 320],
      ["ArrowLeft", 310],
      ["End", 624],
      ["ArrowRight", 624],
      ["Home", 200],
      ["ArrowLeft", 200],
    ] as const;
    expect(divider.getAttribute("aria-valuenow")).toBe("300");
    for (const [key, width] of steps) {
      const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      await act(async () => void divider.dispatchEvent(event));
      expect(event.defaultPrevented).toBe(true);
      expect([pane.style.width, divider.getAttribute("aria-valuenow")]).toEqual([`${width}px`, String(width)]);
      await waitFor(() => expect(host.stored.get("userSettings.deviceListWidth")).toBe(width));
    }
    // Other keys, and arrows with a modifier, are left to the page.
    for (const init of [{ key: "ArrowDown" }, { key: "ArrowRight", altKey: true }, { key: "ArrowRight", ctrlKey: true }]) {
      const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      await act(async () => void divider.dispatchEvent(event));
      expect(event.defaultPrevented).toBe(false);
    }
    expect(pane.style.width).toBe("200px");
  });

  it("starts at the stored width and stores the width a resize ends with", async () => {
    const host = new FakeHost();
    host.stored.set("userSettings.deviceListWidth", 250);
    await renderPage(host);
    // The store is read after the page was created: the next page shown takes the width.
    fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" }));
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Configure devices" })));
    const pane = screen.getByTestId("list-pane");
    expect(pane.style.width).toBe("250px");

    const divider = document.querySelector(".paneDivider")!;
    fireEvent.pointerDown(divider, { clientX: 250 });
    expect(document.body.classList.contains("resizing")).toBe(true);
    act(() => void fireEvent.pointerMove(document, { clientX: 2000 }));
    expect(pane.style.width).toBe("624px");
    await act(async () => fireEvent.pointerUp(document, { clientX: 0 }));
    expect(document.body.classList.contains("resizing")).toBe(false);
    await waitFor(() => expect(host.stored.get("userSettings.deviceListWidth")).toBe(624));
    expect(host.storeLog.slice(-2)).toEqual(["set userSettings.deviceListWidth=624", "save"]);
  });
});
