import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Failure, FakeHost, renderPage, SESSION } from "./fakeHost";

async function debugPage(host: FakeHost, settings: unknown = { level: 1, file: "C:\\logs\\rp.log", max_size: 100, mode: "append" }) {
  // The page's settings are shown for a configuration read from the file.
  host.answer("get_session_data", SESSION);
  await renderPage(host);
  await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
  await host.fire("debug-config-changed", settings);
  const [level, mode] = screen.getAllByRole("combobox") as HTMLSelectElement[];
  const [file, size] = screen.getAllByRole("textbox") as HTMLInputElement[];
  return { level, mode, file, size, browse: screen.getByRole("button", { name: "Browse" }) as HTMLButtonElement };
}

const updates = (host: FakeHost) => host.commands("update_debug_config").map((c) => c.args.debugConfig);

describe("debug-log page", () => {
  it.each([
    // The load's own report names the failure, in the words of its error dialog.
    ["could not be read", { valid: false, loadError: "Failed to read config: Failed to read INI file: Permission denied" },
      "Failed to read config: Failed to read INI file: Permission denied"],
    ["is invalid", { valid: false, loadError: "Failed to read config: Failed to parse INI file: line 1" },
      "Failed to read config: Failed to parse INI file: line 1"],
    ["is missing", { exists: false, valid: false }, "Configuration file not found"],
    // Found but not read yet: no failure to name.
    ["is not read yet", { valid: false }, ""],
  ])("shows no settings while the file %s, on each visit and without another dialog", async (_, info, text) => {
    const unreadable = { ...SESSION, configInfo: { ...SESSION.configInfo, ...info } };
    const host = new FakeHost().answer("get_session_data", unreadable).answer("get_debug_config", new Failure("No debug config found"));
    await renderPage(host);
    for (const tab of ["Debug log settings", "Configure devices", "Debug log settings"]) {
      await act(async () => fireEvent.click(screen.getByRole("tab", { name: tab })));
    }
    // The null settings sent after a failed load are no settings read from the file.
    await host.fire("debug-config-changed", null);
    const page = screen.getByTestId("debug-log-page");
    expect(page.querySelectorAll("select, input, button")).toHaveLength(0);
    expect(page.textContent).toBe(`Debug log settings${text}`);
    expect(host.commands("get_debug_config")).toHaveLength(2);
    // The load's own error, if any, is the only dialog.
    const dialogs = host.emitted.filter((e) => e.event === "request-failed").map((e) => (e.payload as { message: string }).message);
    expect(dialogs).toEqual("loadError" in info ? [info.loadError] : []);

    // A load that succeeds later shows the settings it read.
    await host.fire("debug-config-changed", { level: 2, mode: "append" });
    await host.fire("session-data-changed", SESSION);
    const [level, mode] = screen.getAllByRole("combobox") as HTMLSelectElement[];
    expect([level.value, mode.value]).toEqual(["2", "append"]);
  });

  it("names each field by its caption alone and reads its value as the value", async () => {
    const { level, mode, file, size } = await debugPage(new FakeHost());
    const named = [
      ["combobox", "Debug log level", level],
      ["textbox", "Log file", file],
      ["textbox", "Maximum log size (in kilobytes, kB)", size],
      ["combobox", "Log mode", mode],
    ] as const;
    for (const [role, caption, control] of named) expect(screen.getByRole(role, { name: caption })).toBe(control);
    // A refused size's reason is its description, not part of its name.
    fireEvent.change(size, { target: { value: "x" } });
    expect(screen.getByRole("textbox", { name: "Maximum log size (in kilobytes, kB)", description: "Enter a whole number from 0 to 4294967295." })).toBe(size);
  });

  it("lets nothing be changed until the stored values are shown", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    host.hold("get_debug_config");
    await renderPage(host);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
    const controls = () => [...screen.getByTestId("debug-log-page").querySelectorAll<HTMLInputElement>("select, input, button")];
    expect(controls().map((c) => c.disabled)).toEqual([true, true, true, true, true]);
    await host.fire("debug-config-changed", { level: 1, file: "a.log", max_size: 10, mode: "append" });
    expect(controls().map((c) => c.disabled)).toEqual([false, false, false, false, false]);
  });

  it("shows level 0 and Replace for a configuration without debug settings", async () => {
    const { level, mode, file, size, browse } = await debugPage(new FakeHost(), null);
    expect(level.selectedOptions[0].textContent).toBe("0 - No debugging to be accomplished");
    expect([file.value, size.value]).toEqual(["", ""]);
    expect(mode.selectedOptions[0].textContent).toBe("Replace log file");
    expect([file.disabled, size.disabled, mode.disabled, browse.disabled]).toEqual([true, true, true, true]);
  });

  it.each([
    ["level", "input", "3", { level: 3 }],
    ["level", "change", "3", { level: 3 }],
    ["mode", "input", "replace", { mode: "replace" }],
    // An arrow key on a closed selection changes it without an event until it is left.
    ["mode", "keyup", "replace", { mode: "replace" }],
  ] as const)("a %s chosen with an %s event is sent, and the selection shows the stored value until it comes back", async (which, kind, chosen, sent) => {
    const host = new FakeHost();
    const controls = await debugPage(host, { level: 2, mode: "append" });
    const select = controls[which];
    const stored = select.value;
    select.value = chosen;
    await act(async () => {
      fireEvent(select, new Event(kind, { bubbles: true }));
      // An engine sends both for one choice: the second sends nothing more.
      if (kind === "input") fireEvent.change(select);
    });
    expect(updates(host)).toEqual([sent]);
    expect(select.value).toBe(stored);
    await host.fire("debug-config-changed", { level: 2, mode: "append", ...sent });
    expect(select.value).toBe(chosen);
  });

  it("reports a failed request while a file is loaded", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION).answer("get_debug_config", new Failure("Failed to lock config state: poisoned"));
    await debugPage(host);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Configure devices" })));
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
    const dialog = document.querySelector(".errorDialog")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("Failed to get debug log configuration");
    expect(dialog.textContent).toContain("Failed to lock config state: poisoned");
  });

  it.each([
    // A level of 0 or less writes no log: it shows as level 0.
    [{ level: -1 }, "0", true],
    [{ level: -7, file: "x.log", max_size: 5 }, "0", true],
    [{ level: 1000 }, "", false],
  ])("a stored level of %j shows as %j, the other fields disabled: %s", async (settings, shown, disabled) => {
    const { level, file, size } = await debugPage(new FakeHost(), settings);
    expect(level.value).toBe(shown);
    expect(file.disabled).toBe(disabled);
    expect(size.getAttribute("aria-invalid")).toBe("false");
  });

  it.each([
    ["99999999999", []],
    ["4294967296", []],
    ["4294967295", [{ max_size: 4294967295 }]],
  ])("a size of %s is checked by the page", async (typed, sent) => {
    const host = new FakeHost();
    const { size } = await debugPage(host, { level: 1, max_size: 100 });
    fireEvent.change(size, { target: { value: typed } });
    await act(async () => fireEvent.blur(size));
    expect(updates(host)).toEqual(sent);
    const help = document.getElementById(size.getAttribute("aria-describedby") ?? "")?.textContent ?? null;
    if (sent.length === 0) {
      expect(size.value).toBe("100");
      expect(help).toBe("Enter a whole number from 0 to 4294967295.");
    } else expect(help).toBeNull();
  });

  it("sends only the field that changed, and nothing when none did", async () => {
    const host = new FakeHost();
    const { level, mode, file, size } = await debugPage(host);
    expect([level.value, file.value, size.value, mode.value]).toEqual(["1", "C:\\logs\\rp.log", "100", "append"]);

    await act(async () => fireEvent.change(level, { target: { value: "2" } }));
    fireEvent.blur(file);
    fireEvent.change(file, { target: { value: "" } });
    await act(async () => fireEvent.blur(file));
    fireEvent.change(size, { target: { value: " 250 " } });
    await act(async () => fireEvent.blur(size));
    await act(async () => fireEvent.change(mode, { target: { value: "replace" } }));
    expect(updates(host)).toEqual([{ level: 2 }, { file: "" }, { max_size: 250 }, { mode: "replace" }]);
    // The page shows what the back end reports, not what was sent.
    expect(level.value).toBe("1");
  });

  it.each([
    [{ level: 1, max_size: 100 }, "12kB", "100"],
    // No stored size: the field returns to empty, not to a size nobody stored.
    [{ level: 1 }, "12kB", ""],
    [{ level: 1 }, " ", ""],
  ])("a refused size on %j returns to %j's stored size", async (settings, typed, shown) => {
    const host = new FakeHost();
    const { size } = await debugPage(host, settings);
    fireEvent.change(size, { target: { value: typed } });
    expect(size.getAttribute("aria-invalid")).toBe("true");
    await act(async () => fireEvent.blur(size));
    expect(size.value).toBe(shown);
    expect(updates(host)).toEqual([]);
  });

  it("drops the size message once level 0 disables the field", async () => {
    const host = new FakeHost();
    const { size } = await debugPage(host, { level: 1, max_size: 100 });
    fireEvent.change(size, { target: { value: "12kB" } });
    await act(async () => fireEvent.blur(size));
    expect(size.getAttribute("aria-describedby")).not.toBeNull();
    await host.fire("debug-config-changed", { level: 0, max_size: 100 });
    expect(size.disabled).toBe(true);
    expect(size.getAttribute("aria-invalid")).toBe("false");
    expect(document.querySelector(".fieldMessage")).toBeNull();
  });

  it.each([
    ["C:\\logs\\new.log", "C:\\logs\\rp.log", [{ file: "C:\\logs\\new.log" }], "C:\\logs\\new.log"],
    [null, "C:\\logs\\rp.log", [], "C:\\logs\\rp.log"],
  ])("Browse answered with %j", async (answer, proposed, sent, shown) => {
    const host = new FakeHost();
    host.dialogAnswer = answer;
    const { browse, file } = await debugPage(host);
    await act(async () => fireEvent.click(browse));
    expect(host.dialogs).toEqual([
      { title: "Select log file", filters: [{ name: "Log file", extensions: ["log", "txt"] }], defaultPath: proposed },
    ]);
    expect(updates(host)).toEqual(sent);
    expect(file.value).toBe(shown);
  });

  it("proposes debug.log when no file is set, and reports a refused update", async () => {
    const host = new FakeHost().answer("update_debug_config", new Failure("Failed to lock config state: poisoned lock: another task failed inside"));
    host.dialogAnswer = "x.log";
    const { browse } = await debugPage(host, { level: 3 });
    await act(async () => fireEvent.click(browse));
    expect(host.dialogs[0].defaultPath).toBe("debug.log");
    const dialog = document.querySelector(".errorDialog")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("Failed to update configuration");
  });
});
