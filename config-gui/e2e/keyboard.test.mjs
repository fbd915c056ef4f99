// End to end with real input: the keyboard does what the mouse does (device rows, the
// More menu, dialogs, the scan popover), and the menu's Save and Revert follow the file's
// modified state. Keys and clicks reach the window through the X server (xdotool).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Desktop } from "./desktop.mjs";
import { button, env, freshIni, ini, openWindow, readConfig, useWindow } from "./fixture.mjs";
import { ELEMENT, waitFor } from "./webdriver.mjs";

useWindow();

const THREE = {
  devices: ["Alpha", "Beta", "Gamma"].map((name) => ({ name, channel_count: 1 })),
};
const rowButton = (n) => `(//li[contains(@class,'deviceRow')]//*[contains(@class,'rowSelect')])[${n}]`;
const menuItem = (label) => `//*[@role='menuitem'][.//*[text()='${label}']]`;

// What holds the focus: its accessible label, else its text.
const focused = (session) =>
  session.script(`const e = document.activeElement;
    return e ? (e.getAttribute("aria-label") ?? e.textContent.trim()) : null;`);
const rowNames = (session) =>
  session.script(`return [...document.querySelectorAll(".deviceRow .rowName")].map((e) => e.textContent);`);
const theme = (session) => session.script(`return document.querySelector(".themeRoot").dataset.theme;`);
const editedName = (session) => session.script(`const f = document.querySelector("input[name='name']"); return f ? f.value : null;`);

async function expectFocus(session, what) {
  await waitFor(`the focus on ${what}`, async () => (await focused(session)) === what, 5000);
}

test("device rows: arrow keys move, Enter and Space open, Alt with an arrow moves the row", async () => {
  freshIni(THREE);
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.focus();
    await desktop.click(rowButton(1));
    await expectFocus(session, "Alpha");
    await desktop.keys("Down");
    await expectFocus(session, "Beta");
    await desktop.keys("Return");
    await waitFor("Beta in the editor", async () => (await editedName(session)) === "Beta");
    await desktop.keys("Down", "space");
    await waitFor("Gamma in the editor", async () => (await editedName(session)) === "Gamma");

    await desktop.keys("alt+Up");
    await waitFor("Gamma moved up", async () => (await rowNames(session)).join() === "Alpha,Gamma,Beta");
    await expectFocus(session, "Gamma");
    await desktop.keys("alt+Up");
    await waitFor("Gamma first", async () => (await rowNames(session)).join() === "Gamma,Alpha,Beta");
    await desktop.keys("ctrl+s");
    await waitFor("the new order in the file", () => readConfig().devices.map((d) => d.name).join() === "Gamma,Alpha,Beta");
  } finally {
    await session.end();
  }
});

test("the More menu holds the focus and its keys; dialogs keep the focus; the scan popover closes on Escape", async () => {
  freshIni(THREE);
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.focus();
    const themeBefore = await theme(session);
    await desktop.click(button("More"));
    await expectFocus(session, "Configuration file");
    // Tab and Enter stay in the menu: the theme button behind it is not pressed.
    await desktop.keys("Tab", "Return");
    await waitFor("the submenu", () => session.find(`//*[@role='menu'][@aria-label='Configuration file']`));
    await desktop.keys("Escape", "Escape");
    await waitFor("the menu to close", async () => !(await session.find(`//*[@role='menu']`)), 5000);
    await expectFocus(session, "More");
    assert.equal(await theme(session), themeBefore);

    // Opened from the keyboard: Help, then About... from the bottom of its submenu.
    await desktop.keys("Return");
    await expectFocus(session, "Configuration file");
    await desktop.keys("Down", "Right");
    await expectFocus(session, "Ostrel RP1210C User Guide...");
    await desktop.keys("Up", "Return");
    const about = `//*[@role='dialog'][.//*[text()='About']]`;
    await session.element(about);
    // Tab goes round the dialog's controls; Escape closes it from any of them.
    await desktop.keys("Tab", "Tab", "Tab", "Tab", "Tab");
    const inside = await session.script(
      `return !!document.activeElement.closest("[role='dialog']");`);
    assert.equal(inside, true);
    await desktop.keys("Escape");
    await waitFor("About to close", async () => !(await session.find(about)), 5000);
    await expectFocus(session, "More");

    await desktop.click(button("Add connected device"));
    await waitFor("the first result to take the focus", async () =>
      (await session.script(`return document.activeElement.getAttribute("role");`)) === "option");
    await desktop.keys("Escape");
    await waitFor("the popover to close", async () => !(await session.find(`//*[@role='dialog']`)), 5000);
    await expectFocus(session, "Add connected device");
  } finally {
    await session.end();
  }
});

test("the menu's Save and Revert are disabled while nothing is modified", async () => {
  freshIni(THREE);
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.focus();
    const saveItem = `//*[@role='menu'][@aria-label='Configuration file']${menuItem("Save")}`;
    const openConfigurationMenu = async () => {
      await desktop.click(button("More"));
      await desktop.click(menuItem("Configuration file"));
      await session.element(saveItem);
    };
    const disabled = async (xpath) => session.call("GET", `/element/${await session.find(xpath)}/attribute/aria-disabled`);

    await openConfigurationMenu();
    assert.equal(await disabled(saveItem), "true");
    assert.equal(await disabled(`//*[@role='menu'][@aria-label='Configuration file']${menuItem("Revert changes")}`), "true");
    // A click on the disabled item does nothing.
    await desktop.click(saveItem);
    assert.ok(await session.find(saveItem));
    await desktop.keys("Escape", "Escape");

    await desktop.click(button("Add device"));
    await session.element(`//*[contains(@class,'statusBar')][contains(., 'Modified')]`);
    await openConfigurationMenu();
    assert.equal(await disabled(saveItem), "false");
    await desktop.click(saveItem);
    await waitFor("the new device in the file", () => readConfig().devices.length === 4);
    await session.element(`//*[contains(@class,'statusBar')][contains(., 'ostrel32.ini')][not(contains(., 'Modified'))]`);
  } finally {
    await session.end();
  }
});

test("the focus stays on a control that makes sense: after Ctrl+S, Enter, Save, Revert, About, the scan popover and Shift+Tab", async () => {
  freshIni(THREE);
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.focus();
    const nameField = `//input[@name='name']`;
    const holds = async (xpath) =>
      session.script(`return document.activeElement === arguments[0];`, { [ELEMENT]: await session.find(xpath) });
    const expectOn = (what, xpath) => waitFor(`the focus on ${what}`, () => holds(xpath), 5000);
    const focusBy = async (xpath) => session.script(`arguments[0].focus();`, { [ELEMENT]: await session.find(xpath) });
    const notModified = `//*[contains(@class,'statusBar')][contains(., 'ostrel32.ini')][not(contains(., 'Modified'))]`;
    const modified = `//*[contains(@class,'statusBar')][contains(., 'Modified')]`;

    // Ctrl+S in an editor field commits the field and saves; Enter commits it: the focus
    // stays in the field each time.
    await desktop.click(rowButton(1));
    await desktop.click(nameField);
    await desktop.keys("End", "space", "2", "ctrl+s");
    await waitFor("the new name in the file", () => readConfig().devices[0].name === "Alpha 2");
    await expectOn("the name field after Ctrl+S", nameField);
    await desktop.keys("3", "Return");
    await session.element(modified);
    await expectOn("the name field after Enter", nameField);

    // Save and Revert disable themselves as they run: pressed from the keyboard, they hand
    // the focus to More.
    await focusBy(button("Save configuration"));
    await desktop.keys("Return");
    await session.element(notModified);
    await expectOn("More after Save", button("More"));
    await desktop.click(nameField);
    await desktop.keys("4", "Return");
    await session.element(modified);
    await focusBy(button("Revert changes"));
    await desktop.keys("space");
    await session.element(notModified);
    await expectOn("More after Revert", button("More"));

    // About opened from the More menu and closed by Enter gives the focus back to More, each
    // time, and the Enter does not open the menu again.
    const about = `//*[@role='dialog'][.//*[text()='About']]`;
    for (const time of ["first", "second"]) {
      await desktop.keys("Return");
      await expectFocus(session, "Configuration file");
      await desktop.keys("Down", "Right");
      await expectFocus(session, "Ostrel RP1210C User Guide...");
      await desktop.keys("Up", "Return");
      await session.element(about);
      await desktop.keys("Return");
      await waitFor(`About to close the ${time} time`, async () => !(await session.find(about)), 5000);
      await expectOn(`More after About the ${time} time`, button("More"));
      assert.equal(await session.find(`//*[@role='menu']`), null);
    }

    // The scan popover keeps Tab inside; Escape then still closes it.
    const popover = `//*[@role='dialog'][@aria-label='Add connected device']`;
    await desktop.click(button("Add connected device"));
    await waitFor("a result to take the focus", async () =>
      (await session.script(`return document.activeElement.getAttribute("role");`)) === "option");
    await desktop.keys("Tab", "Tab", "Tab", "shift+Tab");
    assert.equal(await session.script(`return !!document.activeElement.closest("[role='dialog']");`), true);
    await desktop.keys("Escape");
    await waitFor("the popover to close", async () => !(await session.find(popover)), 5000);
    await expectOn("the button the popover came from", button("Add connected device"));

    // Shift+Tab reaches the remove button of a row that is not selected, as Tab does.
    const remove = (n) => `(//li[contains(@class,'deviceRow')])[${n}]//*[contains(@class,'rowActions')]//button`;
    await desktop.click(rowButton(1));
    await desktop.keys("Down", "Down");
    await expectOn("the third row", rowButton(3));
    await desktop.keys("shift+Tab");
    await expectOn("the second row's remove button", remove(2));
    await desktop.keys("shift+Tab", "shift+Tab");
    await expectOn("the first row's remove button", remove(1));
    await desktop.keys("Tab", "Tab");
    await expectOn("the second row's remove button again", remove(2));

    // The error of a failed Ctrl+S gives the focus back to the field it was pressed in.
    await desktop.click(nameField);
    fs.rmSync(ini);
    await desktop.keys("ctrl+s");
    const failed = `//*[@role='dialog'][.//*[text()='Failed to save the configuration file']]`;
    await session.element(failed);
    await expectOn("the dialog's Close", `${failed}//button[text()='Close']`);
    await desktop.keys("Return");
    await waitFor("the dialog to close", async () => !(await session.find(failed)), 5000);
    await expectOn("the name field after the failed save", nameField);
  } finally {
    await session.end();
  }
});

test("Tab through a stored name the name rule refuses changes nothing; Enter on a Remove button that names its device removes it, is announced, and a second Enter removes nothing", async () => {
  freshIni({ devices: ["Old  name (2)", "Beta", "Gamma"].map((name) => ({ name, channel_count: 1 })) });
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.focus();
    const nameField = `//input[@name='name']`;
    const notModified = `//*[contains(@class,'statusBar')][contains(., 'ostrel32.ini')][not(contains(., 'Modified'))]`;
    const announced = () => session.script(`return document.querySelector("[role='status'][aria-live='polite']").textContent;`);
    // Enter on `name`'s Remove button, which has the focus: the rows left are `left`, the
    // focus moves to `focused`, and the removal is announced.
    const removeWithEnter = async (name, left, focused) => {
      await expectFocus(session, `Remove ${name}`);
      await desktop.keys("Return");
      await waitFor(`${name} removed`, async () => (await rowNames(session)).join() === left);
      await expectFocus(session, focused);
      await waitFor("the removal announced", async () => (await announced()) === `Removed ${name}`);
    };

    // In and out of the first field with Tab and Shift+Tab, nothing typed.
    await desktop.click(rowButton(1));
    await desktop.click(nameField);
    await desktop.keys("Tab", "shift+Tab", "Tab");
    await waitFor("the focus on the EAN field", async () =>
      (await session.script(`return document.activeElement.getAttribute("name");`)) === "ean", 5000);
    assert.equal(await session.find(`//*[contains(@class,'fieldMessage')]`), null);
    assert.equal(await session.script(`return document.querySelector("input[name='name']").getAttribute("aria-invalid");`), "false");
    assert.equal(await editedName(session), "Old  name (2)");
    await session.element(notModified);

    // Each Remove button names its device.
    const removeNames = await session.script(
      `return [...document.querySelectorAll(".deviceRow .rowActions button")].map((b) => b.getAttribute("aria-label"));`);
    assert.deepEqual(removeNames, ["Remove Old  name (2)", "Remove Beta", "Remove Gamma"]);

    // Enter on Beta's Remove: the row in its place, Gamma, takes the focus, and a second
    // Enter opens Gamma rather than removing it.
    await desktop.click(rowButton(2));
    await desktop.keys("Tab");
    await removeWithEnter("Beta", "Old  name (2),Gamma", "Gamma");
    await desktop.keys("Return");
    await waitFor("Gamma in the editor", async () => (await editedName(session)) === "Gamma");
    assert.equal((await rowNames(session)).join(), "Old  name (2),Gamma");

    // The last row removed: the focus goes to the row now last.
    await desktop.keys("Tab");
    await removeWithEnter("Gamma", "Old  name (2)", "Old  name (2)");
    await desktop.keys("ctrl+s");
    await waitFor("the file without them", () => readConfig().devices.map((d) => d.name).join() === "Old  name (2)");
  } finally {
    await session.end();
  }
});

test("Tab reaches the divider beside the list, which is named and moved by the arrow keys, Home and End, and the status icon, which reads its tooltip", async () => {
  freshIni(THREE);
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.focus();
    const divider = `//*[@role='separator'][@aria-orientation='vertical']`;
    const holds = async (xpath) =>
      session.script(`return document.activeElement === arguments[0];`, { [ELEMENT]: await session.find(xpath) });
    // The last row focused, not opened: Tab passes its Remove button, then the divider.
    await session.script(`arguments[0].focus();`, { [ELEMENT]: await session.find(rowButton(3)) });
    await desktop.keys("Tab", "Tab");
    await waitFor("the focus on the divider", () => holds(divider), 5000);
    assert.deepEqual(await session.accessible(await session.find(divider)), { role: "separator", name: "Device list width" });

    const width = () => session.script(`return document.querySelector("[data-testid='list-pane']").getBoundingClientRect().width;`);
    const value = async (name) => Number(await session.call("GET", `/element/${await session.find(divider)}/attribute/aria-value${name}`));
    // The settings store of the window, under the user's data folder.
    const storedWidth = () => {
      const folder = fs.readdirSync(env.XDG_DATA_HOME).find((name) =>
        fs.existsSync(path.join(env.XDG_DATA_HOME, name, "app-settings.json")));
      if (!folder) return null;
      return JSON.parse(fs.readFileSync(path.join(env.XDG_DATA_HOME, folder, "app-settings.json"), "utf8"))["userSettings.deviceListWidth"];
    };
    const steps = [
      // keys, the list's width after them (null: the widest the window allows)
      [["Right", "Right"], 320],
      [["Left"], 310],
      [["End"], null],
      [["Home"], 200],
    ];
    for (const [keys, wanted] of steps) {
      await desktop.keys(...keys);
      await waitFor(`the list ${wanted ?? "widest"} after ${keys}`, async () => {
        const expected = wanted ?? (await value("max"));
        // The widest is wider than the steps before it went.
        if (wanted === null && expected <= 320) return false;
        return (await width()) === expected && (await value("now")) === expected && storedWidth() === expected;
      }, 5000);
    }
    assert.equal(await holds(divider), true);

    // No device is open: the next stop is the status icon, read out as its tooltip shows it.
    await desktop.keys("Tab");
    const icon = `//*[@data-testid='status-icon']`;
    await waitFor("the focus on the status icon", () => holds(icon), 5000);
    const tooltip = await session.text(`//footer//*[@role='tooltip']`);
    assert.equal(tooltip, "RP1210 DLL OK\nConfiguration file OK");
    // The engine reads the line break as a blank.
    assert.equal((await session.accessible(await session.find(icon))).name, tooltip.replace("\n", " "));
  } finally {
    await session.end();
  }
});
