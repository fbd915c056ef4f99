// End to end with a person's input: the real window under a window manager, given pointer
// and key input through the X server (xdotool), as a user's mouse and keyboard give it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { Desktop } from "./desktop.mjs";
import { deviceRows, freshIni, openWindow, readConfig, useWindow } from "./fixture.mjs";
import { ELEMENT, waitFor } from "./webdriver.mjs";

useWindow();

const device = (name, serial) => ({ name, ean: "20-00000-01234-5", serial, channel_count: 1 });
const rowNames = async (session) =>
  session.script(`return [...document.querySelectorAll(".deviceRow .rowName")].map((e) => e.textContent);`);

test("a device row dragged by its handle with the mouse moves to where it is dropped", async () => {
  freshIni({ devices: [device("Alpha", 1), device("Bravo", 2), device("Charlie", 3)] });
  const session = await openWindow();
  try {
    await session.element(`${deviceRows}[3][contains(., 'Charlie')]`);
    const desktop = new Desktop(session);
    await desktop.drag(`${deviceRows}[3]//*[contains(@class,'dragHandle')]`, `${deviceRows}[1]`);
    await waitFor("the reordered list", async () => (await rowNames(session)).join() === "Charlie,Alpha,Bravo");
    // The drag leaves no row marked as being dragged.
    assert.equal(await session.find(`${deviceRows}[contains(@class,'dragging')]`), null);
  } finally {
    await session.end();
  }
});

test("Shift+Tab moves the focus backwards inside the page", async () => {
  freshIni({ devices: [device("Alpha", 1), device("Bravo", 2)] });
  const session = await openWindow();
  try {
    await session.element(`${deviceRows}[2]`);
    const desktop = new Desktop(session);
    await desktop.click(`${deviceRows}[1]//*[contains(@class,'rowName')]`);
    const onFirstRow = () =>
      session.script(`const e = document.activeElement; return e.classList.contains("rowSelect") && e.textContent.includes("Alpha");`);
    await waitFor("the first row focused", onFirstRow);
    await desktop.keys("Tab");
    await waitFor("the focus to move on", async () => !(await onFirstRow()));
    await desktop.keys("shift+Tab");
    await waitFor("the focus back on the first row", onFirstRow);

    // Before the page's first control, Shift+Tab keeps the focus in the page: the next Tab
    // still moves it on from there.
    const firstControl = `//button[not(@disabled)]`;
    await session.script(`arguments[0].focus();`, { [ELEMENT]: await session.find(firstControl) });
    await desktop.keys("shift+Tab", "shift+Tab");
    const inPage = () => session.script(`return document.hasFocus() && document.activeElement !== document.body;`);
    assert.equal(await inPage(), true);
    await desktop.keys("Tab");
    await waitFor("the focus to move on from the first control", async () =>
      (await inPage()) && !(await session.script(`return arguments[0] === document.activeElement;`,
        { [ELEMENT]: await session.find(firstControl) })));
  } finally {
    await session.end();
  }
});
