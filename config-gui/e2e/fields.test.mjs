// End to end: the page's own checks of the debug-log and device fields in the real window,
// on the shipped template and on values read from the file.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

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
    assert.equal(await value(session, size), "0");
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

test("a file unreadable at start shows the reader's reason once; the pages then show their empty state", async () => {
  freshIni();
  fs.writeFileSync(ini, "[VendorInformation\r\nnot an entry\r\n");
  const session = await openWindow();
  try {
    const dialog = `//*[@role='dialog'][.//*[text()='Failed to load the configuration file']]`;
    await session.element(dialog);
    assert.match(await session.text(dialog), /parse/i);
    await session.click(`${dialog}//button[text()='Close']`);
    for (const tab of ["Debug log settings", "Configure devices", "Debug log settings"]) {
      await session.click(`//button[@role='tab'][@aria-label='${tab}']`);
    }
    await session.element(field("Debug log level"));
    await session.click(`//button[@role='tab'][@aria-label='Configure devices']`);
    await session.element(`//*[text()='No configured devices']`);
    assert.equal(await session.find(`//*[@role='dialog']`), null);
  } finally {
    await session.end();
  }
});
