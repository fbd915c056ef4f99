import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "../src/components/ErrorBoundary";
import { SUBMENU_DELAY_MS } from "../src/components/MoreMenu";
import { Failure, FakeHost, renderPage, SESSION } from "./fakeHost";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const modified = { ...SESSION, configInfo: { ...SESSION.configInfo, modified: true } };
const tooltipOf = (element: HTMLElement) => {
  const anchor = element.closest(".tipAnchor")!;
  fireEvent.mouseEnter(anchor);
  const text = screen.getByRole("tooltip").textContent;
  fireEvent.mouseLeave(anchor);
  return text;
};

describe("session and status bar", () => {
  it("subscribes before asking, and the last record to arrive wins", async () => {
    const host = new FakeHost();
    const asked = host.hold("get_session_data");
    await renderPage(host);
    expect(host.listening("session-data-changed")).toBe(1);
    const icon = screen.getByTestId("status-icon");
    // The icon, reached by Tab, reads out what its tooltip shows.
    const readsOut = (text: string) => {
      expect(tooltipOf(icon)).toBe(text);
      expect(within(screen.getByRole("contentinfo")).getByRole("img", { name: text })).toBe(icon);
    };
    expect(icon.tabIndex).toBe(0);
    expect(icon.dataset.status).toBe("warning");
    readsOut("Failed to get RP1210 status");

    await host.fire("session-data-changed", SESSION);
    expect(icon.dataset.status).toBe("ok");
    readsOut("RP1210 DLL OK\nConfiguration file OK");

    const late = { ...SESSION, apiInfo: null, configInfo: { ...SESSION.configInfo, exists: false, valid: false, version: null } };
    await act(async () => asked[0].resolve(late));
    readsOut("RP1210 DLL not found\nConfiguration file not found");
    expect(screen.getByTestId("status-file").textContent).toBe("C:\\Windows\\ostrel32.ini - Configuration file not found");
  });
});

describe("title bar", () => {
  it("saves only while modified, one save at a time, and reports a failed save", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    const save = screen.getByRole("button", { name: "Save configuration" });
    expect(tooltipOf(save)).toBe("Save configuration (Ctrl+S)");
    expect((save as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Revert changes" }) as HTMLButtonElement).disabled).toBe(true);

    await host.fire("session-data-changed", modified);
    expect((save as HTMLButtonElement).disabled).toBe(false);
    const saves = host.hold("save_config");
    fireEvent.click(save);
    fireEvent.click(save);
    fireEvent.keyDown(document, { key: "s", ctrlKey: true });
    expect(host.commands("save_config")).toHaveLength(1);
    expect((save as HTMLButtonElement).disabled).toBe(true);

    await act(async () => saves[0].reject("Failed to write file"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("Failed to save the configuration file");
    expect(within(dialog).getByText("Failed to write file")).toBeTruthy();
    expect((save as HTMLButtonElement).disabled).toBe(false);
  });

  it("serves Ctrl+S without a pending change and Alt+F4 with one", async () => {
    const host = new FakeHost().answer("get_session_data", modified);
    await renderPage(host);
    const keys = [
      { key: "s", ctrlKey: true },
      { key: "F4", altKey: true },
      { key: "s" },
    ];
    for (const key of keys) {
      const event = new KeyboardEvent("keydown", { ...key, bubbles: true, cancelable: true });
      await act(async () => void document.body.dispatchEvent(event));
      expect(event.defaultPrevented).toBe(key.key !== "s" || key.ctrlKey === true);
    }
    expect(host.commands("save_config")).toHaveLength(1);
    expect(host.windowCalls).toEqual(["close"]);
  });

  it.each(["Save configuration", "Revert changes"])(
    "%s pressed from the keyboard hands the focus to More as it disables itself; its failure gives it back there",
    async (label) => {
      const host = new FakeHost().answer("get_session_data", modified)
        .answer("save_config", new Failure("Failed to write file")).answer("load_config", new Failure("Failed to read config: x"));
      await renderPage(host);
      const pressed = screen.getByRole("button", { name: label });
      pressed.focus();
      // A click from the keyboard has no pointer detail.
      await act(async () => fireEvent.click(pressed, { detail: 0 }));
      const more = screen.getByRole("button", { name: "More" });
      const dialog = await screen.findByRole("dialog");
      await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Close" })));
      expect(document.activeElement).toBe(more);
    },
  );

  it("reverts through load_config and reports its failure", async () => {
    const host = new FakeHost().answer("get_session_data", modified).answer("load_config", new Failure("Failed to read config: x"));
    await renderPage(host);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Revert changes" })));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("Failed to load the configuration file");
    expect(host.commands("load_config")).toHaveLength(1);
  });

  it("follows the window's maximized state and runs the window buttons", async () => {
    const host = new FakeHost();
    await renderPage(host);
    fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
    host.maximized = true;
    await host.resize();
    fireEvent.click(screen.getByRole("button", { name: "Restore" }));
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(async () => {});
    expect(host.windowCalls).toEqual(["maximize", "unmaximize", "minimize", "close"]);
  });

  it("opens submenus after their delay and closes the menu before running an item", async () => {
    vi.useFakeTimers();
    const host = new FakeHost().answer("open_release_notes", new Failure("ReleaseNotes.txt was not found in application directory"));
    await act(async () => {
      void renderPage(host);
      await vi.advanceTimersByTimeAsync(1);
    });
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    const help = screen.getByRole("menuitem", { name: /Help/ });
    fireEvent.mouseEnter(help);
    act(() => vi.advanceTimersByTime(SUBMENU_DELAY_MS - 1));
    expect(screen.queryByRole("menu", { name: "Help" })).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    const submenu = screen.getByRole("menu", { name: "Help" });

    // Leaving the row and entering the submenu in time keeps it open.
    fireEvent.mouseLeave(help);
    act(() => vi.advanceTimersByTime(SUBMENU_DELAY_MS - 1));
    fireEvent.mouseEnter(submenu);
    act(() => vi.advanceTimersByTime(SUBMENU_DELAY_MS * 2));
    expect(screen.getByRole("menu", { name: "Help" })).toBeTruthy();

    await act(async () => {
      fireEvent.click(within(submenu).getByText("Release Notes..."));
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(host.commands("open_release_notes")).toHaveLength(1);
    expect(within(screen.getByRole("dialog")).getByRole("heading").textContent).toBe("Failed to open Release notes");
  });

  it("gives the More menu the focus, moves with the arrow keys and gives the focus back on Escape", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    const more = screen.getByRole("button", { name: "More" });
    more.focus();
    await act(async () => fireEvent.click(more));
    const focused = () => document.activeElement!.textContent;
    expect(focused()).toBe("Configuration file");
    const press = async (key: string, init: KeyboardEventInit = {}) =>
      act(async () => void fireEvent.keyDown(document.activeElement!, { key, ...init }));
    await press("ArrowDown");
    expect(focused()).toBe("Help");
    await press("ArrowDown");
    expect(focused()).toBe("Configuration file");
    await press("ArrowUp");
    await press("ArrowRight");
    expect(focused()).toBe("Ostrel RP1210C User Guide...");
    await press("ArrowUp");
    expect(focused()).toBe("About...");
    await press("ArrowLeft");
    expect(focused()).toBe("Help");
    expect(screen.queryByRole("menu", { name: "Help" })).toBeNull();

    // Nothing behind the open menu takes the focus or its keys.
    const theme = screen.getByRole("button", { name: "Dark Mode" });
    await act(async () => theme.focus());
    expect(screen.getByRole("menu").contains(document.activeElement)).toBe(true);
    await press("Tab");
    expect(screen.getByRole("menu").contains(document.activeElement)).toBe(true);

    await press("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(more);
    expect((document.querySelector(".themeRoot") as HTMLElement).dataset.theme).toBe("light");

    // Enter on a submenu row opens it, Enter on an item runs it.
    await act(async () => fireEvent.click(more));
    await press("ArrowDown");
    await press("Enter");
    await press("ArrowUp");
    await press("Enter");
    await waitFor(() => expect(screen.getByRole("dialog").textContent).toContain("Ostbus Version"));
  });

  it("enables the menu's Save and Revert only while the file is modified", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    const items = async () => {
      fireEvent.click(screen.getByRole("button", { name: "More" }));
      await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: /Configuration file/ })));
      const submenu = screen.getByRole("menu", { name: "Configuration file" });
      return within(submenu).getAllByRole("menuitem");
    };
    let [save, revert] = await items();
    expect([save.getAttribute("aria-disabled"), revert.getAttribute("aria-disabled")]).toEqual(["true", "true"]);
    await act(async () => fireEvent.click(save));
    await act(async () => fireEvent.keyDown(revert, { key: "Enter" }));
    expect(host.commands("save_config").length + host.commands("load_config").length).toBe(0);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });

    await host.fire("session-data-changed", modified);
    [save, revert] = await items();
    expect([save.getAttribute("aria-disabled"), revert.getAttribute("aria-disabled")]).toEqual(["false", "false"]);
    await act(async () => fireEvent.click(save));
    expect(host.commands("save_config")).toHaveLength(1);
  });

  it("hides a tooltip when its control is clicked, also as the click focuses it", async () => {
    const host = new FakeHost();
    await renderPage(host);
    const add = screen.getByRole("button", { name: "Add device" });
    const anchor = add.closest(".tipAnchor")!;
    fireEvent.mouseEnter(anchor);
    expect(screen.getByRole("tooltip")).toBeTruthy();
    fireEvent.mouseDown(add);
    fireEvent.focus(add);
    fireEvent.click(add);
    expect(screen.queryByRole("tooltip")).toBeNull();
    // The keyboard's focus shows it.
    fireEvent.mouseLeave(anchor);
    fireEvent.blur(add);
    fireEvent.focus(add);
    expect(screen.getByRole("tooltip").textContent).toBe("Add device");
  });

  it("switches the theme and stores it", async () => {
    const host = new FakeHost();
    await renderPage(host, "?theme=light");
    const themeRoot = document.querySelector(".themeRoot") as HTMLElement;
    expect(themeRoot.dataset.theme).toBe("light");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Dark Mode" })));
    expect(themeRoot.dataset.theme).toBe("dark");
    expect(screen.getByRole("button", { name: "Light Mode" })).toBeTruthy();
    expect(host.storeLog).toEqual(["open app-settings.json autoSave=false", 'set userSettings.theme="dark"', "save"]);
  });
});

// A press of the pointer as the engine gives it: the press moves the focus to a focusable
// target unless the page prevents it, then the click.
async function pointerClick(target: HTMLElement) {
  await act(async () => {
    if (fireEvent.mouseDown(target) && target.tabIndex >= 0) target.focus();
    fireEvent.mouseUp(target);
    fireEvent.click(target);
  });
}

describe("an edit in progress", () => {
  const DEBUG = { level: 1, file: "C:\\logs\\rp.log", max_size: 100, mode: "append" };
  const devicesPage = async (host: FakeHost) => {
    await host.fire("device-list-changed", [{ name: "Alpha", channel_count: 1 }]);
    fireEvent.click(document.querySelector<HTMLElement>(".deviceRow .rowSelect")!);
  };
  const debugPage = async (host: FakeHost) => {
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
    await host.fire("debug-config-changed", DEBUG);
  };
  const cases = [
    // page, field, how the page is opened, stored text, typed text, the command that commits it
    ["devices", "Device name", devicesPage, "Alpha", "Alpha 2",
      { command: "update_device", args: { index: 0, device: { name: "Alpha 2", ean: null, serial: null, channel: null, channel_count: 1 } } }],
    ["debug-log", "Log file", debugPage, DEBUG.file, "D:\\rp.log", { command: "update_debug_config", args: { debugConfig: { file: "D:\\rp.log" } } }],
    ["debug-log", "Maximum log size (in kilobytes, kB)", debugPage, "100", "200",
      { command: "update_debug_config", args: { debugConfig: { max_size: 200 } } }],
  ] as const;

  // The page's field `label` typed in, on a file that has no change yet.
  const typedIn = async (open: (host: FakeHost) => Promise<void>, label: string, typed: string) => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    await open(host);
    const input = screen.getByLabelText(label) as HTMLInputElement;
    input.focus();
    fireEvent.change(input, { target: { value: typed } });
    const sent = () => host.calls.filter((c) => !["get_session_data", "get_devices", "get_debug_config"].includes(c.command));
    const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
    return { host, input, sent, save: button("Save configuration"), revert: button("Revert changes") };
  };

  it.each(cases)("on the %s page (%s): one click on Save commits and saves it, the focus staying in the field", async (_, label, open, __, typed, commit) => {
    const { input, sent, save, revert } = await typedIn(open, label, typed);
    expect([save.disabled, revert.disabled]).toEqual([false, false]);
    await pointerClick(save);
    expect(sent()).toEqual([commit, { command: "save_config", args: {} }]);
    expect(document.activeElement).toBe(input);
  });

  it.each(cases)("on the %s page (%s): one click on Revert discards it and reloads the file", async (_, label, open, stored, typed) => {
    const { input, sent, revert } = await typedIn(open, label, typed);
    await pointerClick(revert);
    expect(input.value).toBe(stored);
    // Leaving the field afterwards sends nothing.
    await act(async () => fireEvent.blur(input));
    expect(sent()).toEqual([{ command: "load_config", args: {} }]);
  });

  it("counts until the back end has answered the commit, so Save does not go out under the focus", async () => {
    const { host, input, save } = await typedIn(devicesPage, "Device name", "Alpha 2");
    const updates = host.hold("update_device");
    await act(async () => fireEvent.blur(input));
    expect(save.disabled).toBe(false);
    await host.fire("session-data-changed", modified);
    await act(async () => updates[0].resolve(null));
    expect(save.disabled).toBe(false);
    await host.fire("session-data-changed", SESSION);
    expect(save.disabled).toBe(true);
  });

  it("is no change while the text typed is the stored one", async () => {
    const { save, revert } = await typedIn(devicesPage, "Device name", "Alpha");
    expect([save.disabled, revert.disabled]).toEqual([true, true]);
  });
});

describe("settings store", () => {
  it("overrides the query's theme with the stored one", async () => {
    const host = new FakeHost();
    host.stored.set("userSettings.theme", "light");
    host.stored.set("userSettings.language", "");
    await renderPage(host, "?theme=dark");
    await waitFor(() => expect((document.querySelector(".themeRoot") as HTMLElement).dataset.theme).toBe("light"));
  });

  it.each(["constructor", "toString", "__proto__", "xx"])(
    "shows the English texts for a stored language %j that the page does not have",
    async (language) => {
      const host = new FakeHost();
      host.stored.set("userSettings.language", language);
      await renderPage(host);
      await act(async () => {
        await new Promise((r) => setTimeout(r, 0));
      });
      expect(screen.getByRole("tab", { name: "Configure devices" })).toBeTruthy();
      expect(screen.getAllByText("Ostrel RP1210 Configuration Tool").length).toBeGreaterThan(0);
    },
  );

  it("goes on with the initial settings when the store cannot be read", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const host = new FakeHost();
    host.storeFails = true;
    await renderPage(host, "?theme=dark");
    expect(errors).toHaveBeenCalledWith("Failed to load user settings from store:", expect.any(Error));
    expect((document.querySelector(".themeRoot") as HTMLElement).dataset.theme).toBe("dark");
  });
});

describe("dialogs", () => {
  it("shows the latest failure in one error dialog, closed by its button or Escape", async () => {
    const host = new FakeHost();
    await renderPage(host);
    await act(() => host.emit("request-failed", { title: "First", message: "one" }));
    await act(() => host.emit("request-failed", { title: "Second", message: "two" }));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("heading", { name: "Second" })).toBeTruthy();
    const close = within(screen.getByRole("dialog")).getByRole("button", { name: "Close" });
    expect(document.activeElement).toBe(close);
    fireEvent.click(close);
    expect(screen.queryByRole("dialog")).toBeNull();

    await act(() => host.emit("request-failed", { title: "Third", message: "three" }));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows one About dialog however often it is opened, with the versions or Not found", async () => {
    const noLibrary = { ...SESSION, apiInfo: null };
    const host = new FakeHost().answer("get_session_data", noLibrary);
    await renderPage(host);
    await act(() => host.emit("dialog-open-route", "About"));
    await act(() => host.emit("dialog-open-route", "About"));
    const dialog = await screen.findByRole("dialog");
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    const text = dialog.textContent!;
    expect(text).toContain("Ostrel RP1210 Configuration Tool");
    expect(text).toContain("Version6.1.0.18");
    expect(text).toContain("RP1210 DLL VersionNot found");
    expect(text).toContain("Ostbus VersionNot found");

    // The dialog holds the focus, so its keys reach it; Escape with a modifier does nothing.
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(document.activeElement!, { key: "Escape", ctrlKey: true });
    fireEvent.keyDown(within(dialog).getAllByRole("button", { name: "Close" })[1], { key: "Enter" });
    expect(host.emitted.filter((e) => e.event === "dialog-close-route")).toHaveLength(0);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(host.emitted.filter((e) => e.event === "dialog-close-route")).toEqual([{ event: "dialog-close-route", payload: "About" }]);
  });

  it("keeps the focus inside a dialog, and Escape closes it from anywhere inside", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    const tab = screen.getByRole("tab", { name: "Configure devices" });
    tab.focus();
    await act(() => host.emit("dialog-open-route", "About"));
    const dialog = await screen.findByRole("dialog");
    const [cross, close] = within(dialog).getAllByRole("button", { name: "Close" });
    close.focus();
    fireEvent.keyDown(close, { key: "Tab" });
    expect(document.activeElement).toBe(cross);
    fireEvent.keyDown(cross, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(close);
    // The focus does not stay on what is behind the dialog.
    await act(async () => tab.focus());
    expect(dialog.contains(document.activeElement)).toBe(true);

    await act(() => host.emit("request-failed", { title: "Failed", message: "x" }));
    const error = document.querySelector(".errorDialog") as HTMLElement;
    const errorClose = within(error).getByRole("button", { name: "Close" });
    fireEvent.keyDown(errorClose, { key: "Tab" });
    expect(document.activeElement).toBe(errorClose);
    fireEvent.keyDown(errorClose, { key: "Escape" });
    expect(document.querySelector(".errorDialog")).toBeNull();
    // The focus goes back to where it was before the error dialog opened.
    expect(dialog.contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(cross, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(tab);
  });

  it("opens About from the Help menu and gives the focus back to More each time; Enter closes it and does nothing else", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    const more = screen.getByRole("button", { name: "More" });
    for (const closing of ["button", "Enter", "Enter"]) {
      more.focus();
      fireEvent.click(more);
      fireEvent.click(screen.getByRole("menuitem", { name: /Help/ }));
      await act(async () => fireEvent.click(screen.getByText("About...")));
      const dialog = await screen.findByRole("dialog");
      expect(dialog.textContent).toContain("RP1210 DLL Version6.1.0.18");
      expect(dialog.textContent).toContain("Ostbus Version8.5");
      if (closing === "button") {
        await act(async () => fireEvent.click(within(dialog).getAllByRole("button", { name: "Close" })[1]));
      } else {
        expect(document.activeElement).toBe(dialog);
        const event = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
        await act(async () => void dialog.dispatchEvent(event));
        expect(event.defaultPrevented).toBe(true);
      }
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(document.activeElement).toBe(more);
    }
  });

  it("replaces a part that fails to render until Try Again renders it again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let broken = true;
    const Part = () => {
      if (broken) throw new Error("boom");
      return <div>rendered</div>;
    };
    render(
      <ErrorBoundary texts={{ title: "Failed to Render", info: "info", retry: "Try Again", retryTooltip: "Try rendering the component again" }}>
        <Part />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe("Failed to Renderboom");
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    expect(screen.getByText("rendered")).toBeTruthy();
  });
});

describe("a file that could not be read", () => {
  it("shows the reader's reason once, and the pages stay quiet", async () => {
    const reason = "Failed to parse configuration file: line 3";
    const unreadable = { ...SESSION, configInfo: { ...SESSION.configInfo, valid: false, loadError: reason } };
    const host = new FakeHost()
      .answer("get_session_data", unreadable)
      .answer("get_devices", new Failure("No device configuration found"))
      .answer("get_debug_config", new Failure("No debug config found"));
    await renderPage(host);
    const reports = () => host.emitted.filter((e) => e.event === "request-failed").map((e) => e.payload);
    await waitFor(() => expect(reports()).toEqual([{ title: "Failed to load the configuration file", message: reason }]));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Close" }));

    await host.fire("session-data-changed", unreadable);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Configure devices" })));
    expect(reports()).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();

    // A failure after a successful load is shown again.
    await host.fire("session-data-changed", { ...SESSION, configInfo: { ...SESSION.configInfo, loadError: null } });
    await host.fire("session-data-changed", unreadable);
    expect(reports()).toHaveLength(2);
  });
});

describe("navigation", () => {
  it("gives title bar, tab bar, page and status bar a landmark each", async () => {
    const host = new FakeHost().answer("get_session_data", SESSION);
    await renderPage(host);
    within(screen.getByRole("banner")).getByRole("heading", { name: "Ostrel RP1210 Configuration Tool" });
    within(screen.getByRole("navigation")).getByRole("tablist");
    within(screen.getByRole("main")).getByTestId("devices-page");
    within(screen.getByRole("contentinfo")).getByTestId("status-icon");
    // What opens over the page is read as part of its control's landmark.
    fireEvent.mouseEnter(screen.getByRole("tab", { name: "Configure devices" }).closest(".tipAnchor")!);
    within(screen.getByRole("navigation")).getByRole("tooltip");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    within(screen.getByRole("banner")).getByRole("menu");
  });

  it("shows one page at a time and asks again each time a page is shown", async () => {
    const host = new FakeHost();
    await renderPage(host);
    expect(screen.getByTestId("devices-page")).toBeTruthy();
    expect(host.commands("get_devices")).toHaveLength(1);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Debug log settings" })));
    expect(screen.queryByTestId("devices-page")).toBeNull();
    expect(screen.getByTestId("debug-log-page")).toBeTruthy();
    expect(host.listening("device-list-changed")).toBe(0);
    expect(host.commands("get_debug_config")).toHaveLength(1);
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Configure devices" })));
    expect(host.commands("get_devices")).toHaveLength(2);
    // Moving the focus with the arrow keys selects.
    await act(async () => fireEvent.keyDown(screen.getByRole("tab", { name: "Configure devices" }), { key: "ArrowDown" }));
    expect(screen.getByRole("tab", { name: "Debug log settings" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByTestId("debug-log-page")).toBeTruthy();
  });
});
