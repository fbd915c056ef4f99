// End to end: an accessibility scan (axe-core) of each page and dialog in the real engine,
// in both themes, finds no fault of moderate or greater impact; the screenshots of both
// themes are taken on the way (OUT_DIR/window-*.png, the pictures of docs/).

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { accessibilityFaults } from "./desktop.mjs";
import { button, field, freshIni, ini, openWindow, saveScreenshot, useWindow } from "./fixture.mjs";
import { waitFor } from "./webdriver.mjs";

useWindow();

const CONFIG = {
  devices: [
    { name: "Simulated CAN interface", ean: "23-30130-00752-9", serial: 1001, channel: 0 },
    { name: "Bench interface", serial: 1002, channel_count: 2 },
  ],
  debug: { level: 2, file: "/var/log/rp1210.log", max_size: 2048, mode: "replace" },
};
const tab = (label) => `//button[@role='tab'][@aria-label='${label}']`;

for (const themeName of ["light", "dark"]) {
  test(`no accessibility fault of moderate or greater impact in the ${themeName} theme`, async () => {
    freshIni(CONFIG);
    const session = await openWindow();
    const faults = [];
    const scan = async (what) => {
      for (const fault of await accessibilityFaults(session)) faults.push(`${what}: ${fault}`);
    };
    // Each field is named by its caption alone; its value is read as its value.
    const namedByCaptions = async (what, captions) => {
      for (const caption of captions) {
        const { name } = await session.accessible(await session.element(field(caption)));
        if (name !== caption) faults.push(`${what}: the field ${JSON.stringify(caption)} is named ${JSON.stringify(name)}`);
      }
    };
    try {
      const current = await session.script(`return document.querySelector(".themeRoot").dataset.theme;`);
      if (current !== themeName) await session.click(button(themeName === "dark" ? "Dark Mode" : "Light Mode"));
      await waitFor(`the ${themeName} theme`, async () =>
        (await session.script(`return document.querySelector(".themeRoot").dataset.theme;`)) === themeName);

      await session.click(`(//li[contains(@class,'deviceRow')])[1]`);
      await session.element(field("Device name"));
      await scan("devices page");
      await namedByCaptions("devices page", [
        "Device name", "Device EAN", "Serial number", "Channel number (the first channel is 0)", "Number of channels",
      ]);
      await saveScreenshot(session, `window-devices-${themeName}.png`);
      // A refused value shows its reason at the field.
      await session.type(field("Device EAN"), "--");
      await scan("devices page with a refused EAN");
      // A tooltip is read in its control's landmark.
      await session.script(`document.querySelector("[data-testid='status-icon']").focus();`);
      await session.element(`//footer//*[@role='tooltip']`);
      await scan("status bar with its tooltip");

      await session.click(button("Add connected device"));
      await session.element(`//*[@role='dialog'][@aria-label='Add connected device']//li`);
      await scan("scan popover");
      await session.click(`//div[contains(@class,'menuBackdrop')]`);

      await session.click(button("More"));
      await session.click(`//*[@role='menuitem'][.//*[text()='Help']]`);
      await session.element(`//*[@role='menu'][@aria-label='Help']`);
      await scan("More menu");
      await session.click(`//*[@role='menuitem'][.//*[text()='About...']]`);
      await session.element(`//*[@role='dialog'][.//*[text()='About']]`);
      await scan("About dialog");
      await session.click(`(//*[@role='dialog']//button[text()='Close'])`);

      await session.click(tab("Debug log settings"));
      await waitFor("the stored level", async () => (await session.property(await session.find(field("Debug log level")), "value")) === "2");
      await scan("debug-log page");
      await namedByCaptions("debug-log page", ["Debug log level", "Log file", "Maximum log size (in kilobytes, kB)", "Log mode"]);
      await saveScreenshot(session, `window-debug-log-${themeName}.png`);

      // A failed save shows the error dialog.
      fs.writeFileSync(ini, "[VendorInformation\r\nnot an entry\r\n");
      await session.click(tab("Configure devices"));
      await session.click(button("Add device"));
      await session.click(button("Save configuration"));
      await session.element(`//*[@role='dialog'][.//*[text()='Failed to save the configuration file']]`);
      await scan("error dialog");
    } finally {
      await session.end();
    }
    assert.deepEqual(faults, []);
  });
}
