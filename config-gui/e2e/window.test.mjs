// End to end: the real ostedit window under Xvfb, driven through WebKitWebDriver, with
// the real back end, the RP1210 library, ostedit_cli and the simulated driver's built-in
// hardware; run by run.sh.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { button, deviceRows, field, freshIni, ini, openWindow, readConfig, saveScreenshot, useWindow, work } from "./fixture.mjs";
import { KEYS, waitFor } from "./webdriver.mjs";

useWindow();

test("scan, autoconfigure, rename a device and save: the file holds the new name", async () => {
  freshIni();
  const session = await openWindow();
  try {
    await session.click(button("Add connected device"));
    await session.element(`//*[@role='dialog'][@aria-label='Add connected device']//li[contains(., 'Simulated CAN interface')]`);
    await session.click(`//div[contains(@class,'menuBackdrop')]`);

    await session.click(button("Autoconfigure connected devices"));
    await session.element(`${deviceRows}[contains(., 'Simulated CAN interface')]`);
    await session.click(`${deviceRows}[1]`);
    await session.type(field("Device name"), "Renamed device", KEYS.enter);
    await session.element(`${deviceRows}[1][contains(., 'Renamed device')]`);

    await session.click(button("Save configuration"));
    await waitFor("the saved name in the file", () => readConfig().devices[0]?.name === "Renamed device");
    await session.element(`//*[contains(@class,'statusBar')][contains(., 'ostrel32.ini')][not(contains(., 'Modified'))]`);
    await saveScreenshot(session, "devices-page.png");
  } finally {
    await session.end();
  }
});

test("the debug-log settings are saved and read back", async () => {
  freshIni();
  const logFile = path.join(work, "rp1210.log");
  let session = await openWindow();
  try {
    await session.click(`//button[@role='tab'][@aria-label='Debug log settings']`);
    await session.click(`${field("Debug log level")}/option[@value='2']`);
    await waitFor("the file field to be enabled", async () => {
      const id = await session.find(`//input[@id='debug-file']`);
      return id && (await session.call("GET", `/element/${id}/enabled`));
    });
    await session.type(`//input[@id='debug-file']`, logFile, KEYS.tab);
    await session.type(field("Maximum log size (in kilobytes, kB)"), "2048", KEYS.tab);
    await session.click(`${field("Log mode")}/option[@value='append']`);
    await waitFor("the mode from the back end", async () =>
      (await session.property(await session.find(field("Log mode")), "value")) === "append");

    await session.click(button("Save configuration"));
    await waitFor("the debug keys in the file", () => {
      const debug = readConfig().debug;
      return debug.level === 2 && debug.file === logFile && debug.max_size === 2048 && debug.mode === "append";
    });
    await saveScreenshot(session, "debug-log-page.png");
  } finally {
    await session.end();
  }

  session = await openWindow();
  try {
    await session.click(`//button[@role='tab'][@aria-label='Debug log settings']`);
    await waitFor("the stored values", async () => {
      const value = async (xpath) => session.property(await session.find(xpath), "value");
      return (
        (await value(field("Debug log level"))) === "2" &&
        (await value(`//input[@id='debug-file']`)) === logFile &&
        (await value(field("Maximum log size (in kilobytes, kB)"))) === "2048" &&
        (await value(field("Log mode"))) === "append"
      );
    });
  } finally {
    await session.end();
  }
});

test("About shows the library and driver versions; scripts written into the page do not run", async () => {
  freshIni();
  const session = await openWindow();
  try {
    await session.click(button("More"));
    await session.click(`//*[@role='menuitem'][.//*[text()='Help']]`);
    await session.click(`//*[@role='menuitem'][.//*[text()='About...']]`);
    const row = (label) => `//*[@role='dialog']//*[text()='${label}']/following-sibling::*[1]`;
    await waitFor("the versions", async () =>
      (await session.text(row("RP1210 DLL Version"))) === "6.1.0.18" && (await session.text(row("Ostbus Version"))) === "5.2");
    assert.equal(await session.text(row("Version")), "6.1.0.18");

    // The program's content security policy refuses scripts written into the page.
    const inline = await session.script(`
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.appendChild(script);
      return window.__inlineRan === true;`);
    assert.equal(inline, false);
  } finally {
    await session.end();
  }
});

test("a failed save shows the error dialog", async () => {
  freshIni();
  const session = await openWindow();
  try {
    // The file turns unreadable for the writer after the window loaded it.
    fs.writeFileSync(ini, "[VendorInformation\r\nnot an entry\r\n");
    await session.click(button("Add device"));
    await session.element(`${deviceRows}[contains(., 'Ostrel device')]`);
    await session.click(button("Save configuration"));
    const dialog = `//*[@role='dialog'][.//*[text()='Failed to save the configuration file']]`;
    await session.element(dialog);
    assert.match(await session.text(dialog), /Failed to parse configuration file/);
    assert.equal(fs.readFileSync(ini, "utf8"), "[VendorInformation\r\nnot an entry\r\n");
  } finally {
    await session.end();
  }
});
