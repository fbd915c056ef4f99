// End to end: the page's own checks of the debug-log and device fields in the real window,
// on the shipped template and on values read from the file.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { Desktop } from "./desktop.mjs";
import { button, field, freshIni, ini, openWindow, readConfig, useWindow } from "./fixture.mjs";
import { KEYS, waitFor } from "./webdriver.mjs";

useWindow();

const value = async (session, xpath) => session.property(await session.find(xpath), "value");
const attribute = async (session, xpath, name) => session.call("GET", `/element/${await session.find(xpath)}/attribute/${name}`);
const message = (text) => `//*[contains(@class,'fieldMessage')][text()='${text}']`;

test("the template's debug level -1 shows as level 0; a size out of range is refused in the page's words", async () => {
  freshIni();
  const session = await openWindow();
  try {
    await session.click(`//button[@role='tab'][@aria-label='Debug log settings']`);
    const level = field("Debug log level");
    const size = field("Maximum log size (in kilobytes, kB)");
    await waitFor("level 0", async () => (await value(session, level)) === "0");
    assert.equal(await session.call("GET", `/element/${await session.find(size)}/enabled`), false);
    assert.equal(await attribute(session, size, "aria-invalid"), "false");

    await session.click(`${level}/option[@value='2']`);
    await waitFor("the size field to be enabled", async () => session.call("GET", `/element/${await session.find(size)}/enabled`));
    await session.type(size, "99999999999", KEYS.tab);
    await session.element(message("Enter a whole number from 0 to 4294967295."));
    // The template stores no size: the refused text gives way to the empty field.
    assert.equal(await value(session, size), "");
    await session.click(button("Save configuration"));
    await waitFor("the level in the file", () => readConfig().debug.level === 2);
    assert.notEqual(readConfig().debug.max_size, 99999999999);
  } finally {
    await session.end();
  }
});

test("the device editor refuses what the save refuses, and names read from the file are not marked", async () => {
  freshIni({ devices: [{ name: "Gerät Süd", channel_count: 1 }] });
  const session = await openWindow();
  try {
    await session.click(`(//li[contains(@class,'deviceRow')])[1]`);
    assert.equal(await attribute(session, field("Device name"), "aria-invalid"), "false");
    await session.type(field("Device EAN"), "---", KEYS.enter);
    await session.element(message("Only digits and dashes are allowed, with at least one digit."));
    assert.equal(await value(session, field("Device EAN")), "");
    await session.type(field("Number of channels"), "0", KEYS.enter);
    await session.element(message("Enter a whole number from 1 to 4294967295."));
    await session.type(field("Device name"), "Bad; name", KEYS.enter);
    await session.element(message(
      "Only letters, numbers and the special characters , . / - _ and single spaces are allowed. Must contain at least one letter or number."));
    assert.equal(await value(session, field("Device name")), "Gerät Süd");
    // Nothing was changed.
    await session.element(`//*[contains(@class,'statusBar')][contains(., 'ostrel32.ini')][not(contains(., 'Modified'))]`);
  } finally {
    await session.end();
  }
});

const debugTab = `//button[@role='tab'][@aria-label='Debug log settings']`;
const statusText = (session) => session.text(`//*[contains(@class,'statusBar')]`);

test("a selection shows what Save writes, after keys on its open and then its closed list", async () => {
  freshIni({ devices: [], debug: { level: 2, mode: "replace" } });
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.click(debugTab);
    const cases = [
      [field("Debug log level"), (debug) => String(debug.level)],
      [field("Log mode"), (debug) => debug.mode],
    ];
    for (const [select, stored] of cases) {
      await waitFor("the stored value", async () => (await value(session, select)) === stored(readConfig().debug));
      // The list opened by the mouse and closed again; opened by Space, the next choice
      // sent with Enter, and at once one step back on the closed selection.
      const list = (open) => waitFor(`the list ${open ? "open" : "closed"}`, async () => (await desktop.listOpen()) === open);
      await desktop.click(select);
      await list(true);
      await desktop.keys("Escape");
      await list(false);
      await desktop.keys("space");
      await list(true);
      await desktop.keys("Down", "Return");
      await list(false);
      await desktop.keys("Up", "ctrl+s");
      await waitFor("the shown value saved", async () => {
        const shown = await value(session, select);
        return shown === stored(readConfig().debug) && !(await statusText(session)).includes("Modified");
      });
      // A later event changes nothing: what is shown stays what the file holds.
      assert.equal(await value(session, select), stored(readConfig().debug));
    }
  } finally {
    await session.end();
  }
});

test("without a configuration read from the file the debug page shows why, not settings", async () => {
  const emptyState = async (session, reason) => {
    const page = `//*[@data-testid='debug-log-page']`;
    await session.element(`${page}//*[${reason}]`);
    assert.equal(await session.find(`${page}//*[self::select or self::input or self::button]`), null);
  };

  // Unreadable at start.
  freshIni();
  fs.writeFileSync(ini, "[VendorInformation\r\nnot an entry\r\n");
  let session = await openWindow();
  try {
    const desktop = new Desktop(session);
    const dialog = `//*[@role='dialog'][.//*[text()='Failed to load the configuration file']]`;
    await session.element(dialog);
    const reason = await session.text(`${dialog}//*[contains(@class,'dialogText')]`);
    assert.match(reason, /^Failed to read config: Failed to parse INI file/);
    await desktop.keys("Return");
    await waitFor("the dialog to close", async () => !(await session.find(`//*[@role='dialog']`)));
    for (const tab of ["Debug log settings", "Configure devices", "Debug log settings"]) {
      await desktop.click(`//button[@role='tab'][@aria-label='${tab}']`);
    }
    // The page names the failure in the dialog's words.
    await emptyState(session, `text()=${JSON.stringify(reason)}`);
    await desktop.click(`//button[@role='tab'][@aria-label='Configure devices']`);
    await session.element(`//*[text()='No configured devices']`);
    assert.equal(await session.find(`//*[@role='dialog']`), null);
  } finally {
    await session.end();
  }

  // Gone when a change is reverted.
  freshIni({ devices: [], debug: { level: 2, mode: "append" } });
  session = await openWindow();
  try {
    const desktop = new Desktop(session);
    await desktop.click(debugTab);
    const level = field("Debug log level");
    await waitFor("the stored level", async () => (await value(session, level)) === "2");
    await desktop.click(level);
    await waitFor("the list open", () => desktop.listOpen());
    await desktop.keys("Escape");
    await waitFor("the list closed", async () => !(await desktop.listOpen()));
    await desktop.keys("Down");
    await waitFor("the change", async () => (await statusText(session)).includes("Modified"));
    fs.rmSync(ini);
    await desktop.click(button("Revert changes"));
    const dialog = `//*[@role='dialog'][.//*[text()='Failed to load the configuration file']]`;
    await session.element(dialog);
    await desktop.keys("Return");
    await emptyState(session, "text()='Configuration file not found' or text()='Configuration file is invalid'");
  } finally {
    await session.end();
  }
});
