// End to end with real input: the keyboard does what the mouse does (device rows, the
// More menu, dialogs, the scan popover), and the menu's Save and Revert follow the file's
// modified state. Keys and clicks reach the window through the X server (xdotool).

import assert from "node:assert/strict";
import { test } from "node:test";

import { Desktop } from "./desktop.mjs";
import { button, freshIni, openWindow, readConfig, useWindow } from "./fixture.mjs";
import { waitFor } from "./webdriver.mjs";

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
