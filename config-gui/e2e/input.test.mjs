// End to end with a person's input: the real window under a window manager, given pointer
// and key input through the X server (xdotool), as a user's mouse and keyboard give it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { Desktop } from "./desktop.mjs";
import { button, deviceRows, freshIni, openWindow, readConfig, useWindow } from "./fixture.mjs";
import { ELEMENT, waitFor } from "./webdriver.mjs";

useWindow();

const device = (name, serial) => ({ name, ean: "20-00000-01234-5", serial, channel_count: 1 });
const rowNames = async (session) =>
  session.script(`return [...document.querySelectorAll(".deviceRow .rowName")].map((e) => e.textContent);`);

// Each row has two lines (name, then EAN and serial number); a drop released on the line
// between them lands whichever of the two the last move entered.
test("a device row dragged by its handle lands where it is released on a row's middle line", async () => {
  const cases = [
    // from, to, the edge reached last (the move that enters the line below or above it), order after
    [1, 3, "top", "rowDetails", "Bravo,Charlie,Alpha"],
    [3, 1, "bottom", "rowName", "Charlie,Alpha,Bravo"],
  ];
  for (const [from, to, edge, line, order] of cases) {
    freshIni({ devices: [device("Alpha", 1), device("Bravo", 2), device("Charlie", 3)] });
    const session = await openWindow();
    try {
      await session.element(`${deviceRows}[3][contains(., 'Charlie')]`);
      const desktop = new Desktop(session);
      const end = await desktop.edgePoint(`${deviceRows}[${to}]//*[contains(@class,'${line}')]`, edge);
      await desktop.drag(`${deviceRows}[${from}]//*[contains(@class,'dragHandle')]`, end);
      await waitFor(`the row dragged from ${from} to ${to}`, async () => (await rowNames(session)).join() === order);
      // The drag leaves no row marked as being dragged.
      assert.equal(await session.find(`${deviceRows}[contains(@class,'dragging')]`), null);
    } finally {
      await session.end();
    }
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

test("a device added below the end of a long list is scrolled into view, and a cut name shows whole as its title", async () => {
  const long = `Device ${"n".repeat(200)}`;
  freshIni({ devices: Array.from({ length: 40 }, (_, i) => device(i === 0 ? long : `Device ${i}`, i + 1)) });
  const session = await openWindow();
  try {
    await session.element(`${deviceRows}[40]`);
    const desktop = new Desktop(session);
    await desktop.click(`//button[@aria-label='Add device']`);
    const added = `${deviceRows}[41][contains(@class,'selected')]`;
    await session.element(added);
    const inView = async () => session.script(`
      const row = arguments[0].getBoundingClientRect();
      const list = arguments[0].closest("ul").getBoundingClientRect();
      return row.top >= list.top && row.bottom <= list.bottom;`, { [ELEMENT]: await session.find(added) });
    await waitFor("the added row in view", inView, 5000);
    assert.equal(await session.call("GET", `/element/${await session.find(`${deviceRows}[1]//*[contains(@class,'rowName')]`)}/attribute/title`), long);
  } finally {
    await session.end();
  }
});

test("one click on Save saves the name being typed, the focus staying in its field; one click on Revert drops it", async () => {
  freshIni({ devices: [device("Alpha", 1), device("Bravo", 2)] });
  const session = await openWindow();
  try {
    const desktop = new Desktop(session);
    const nameField = `//input[@name='name']`;
    const shows = (text) =>
      waitFor(`the name field showing ${JSON.stringify(text)}`, async () =>
        (await session.script(`const f = document.querySelector("input[name='name']"); return f ? f.value : null;`)) === text, 5000);
    const notModified = `//*[contains(@class,'statusBar')][contains(., 'ostrel32.ini')][not(contains(., 'Modified'))]`;
    // The edit in progress counts as a change: the button is enabled before the press
    // (were it not, the press would leave the field and the click come too late).
    const clickEnabled = async (label) => {
      assert.equal(await session.call("GET", `/element/${await session.find(button(label))}/enabled`), true, `${label} enabled`);
      await desktop.click(button(label));
    };

    // Typed on a file with no change yet, the field not left.
    await desktop.click(`${deviceRows}[1]//*[contains(@class,'rowName')]`);
    await desktop.click(nameField);
    await desktop.keys("End", "space", "2");
    await shows("Alpha 2");
    await clickEnabled("Save configuration");
    await waitFor("the new name in the file", () => readConfig().devices[0].name === "Alpha 2");
    await session.element(notModified);
    assert.equal(await session.script(`return document.activeElement === arguments[0];`,
      { [ELEMENT]: await session.find(nameField) }), true);

    // Revert reloads the file: the editor closes without the typed text, which is not
    // committed afterwards either.
    await desktop.keys("space", "3");
    await shows("Alpha 2 3");
    await clickEnabled("Revert changes");
    await waitFor("the editor to close", async () => !(await session.find(nameField)), 5000);
    await desktop.click(`${deviceRows}[1]//*[contains(@class,'rowName')]`);
    await shows("Alpha 2");
    await session.element(notModified);
    assert.equal((await rowNames(session)).join(), "Alpha 2,Bravo");
    assert.equal(readConfig().devices[0].name, "Alpha 2");
  } finally {
    await session.end();
  }
});
