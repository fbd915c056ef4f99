// End to end: what the window reaches beside the page: the documents and the command-line
// program in the program's folder, and the reasons of the back end's failures.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { button, cli, deviceRows, env, freshIni, ini, openWindow, openedList, program, useWindow } from "./fixture.mjs";
import { waitFor } from "./webdriver.mjs";

useWindow();

const menuItem = (label) => `//*[@role='menuitem'][.//*[text()='${label}']]`;

test("both Help items open their documents from the program's folder", async () => {
  freshIni();
  const session = await openWindow();
  try {
    const documents = [
      ["Ostrel RP1210C User Guide...", "doc/userguide.html", /<title>Ostrel RP1210C User Guide<\/title>/],
      ["Release Notes...", "ReleaseNotes.txt", /Release notes, version 6\.1\.0\.18/],
    ];
    for (const [item, name, content] of documents) {
      fs.rmSync(openedList, { force: true });
      await session.click(button("More"));
      await session.click(menuItem("Help"));
      await session.click(menuItem(item));
      const opened = await waitFor(`${name} to be opened`, () =>
        fs.existsSync(openedList) ? fs.readFileSync(openedList, "utf8").trim() : null);
      assert.equal(fs.realpathSync(opened), fs.realpathSync(path.join(path.dirname(program), name)));
      assert.match(fs.readFileSync(opened, "utf8"), content);
      assert.equal(await session.find(`//*[@role='dialog']`), null);
    }
  } finally {
    await session.end();
  }
});

// Makes `file` refuse writes, also to root (which may write read-only files); answers
// how to undo it, or null where this system cannot protect a file so.
function protect(file) {
  const root = process.getuid() === 0;
  if (root) {
    if (spawnSync("chattr", ["+i", file]).status !== 0) return null;
  } else {
    fs.chmodSync(file, 0o444);
  }
  const undo = () => (root ? execFileSync("chattr", ["-i", file]) : fs.chmodSync(file, 0o644));
  try {
    fs.appendFileSync(file, "");
  } catch {
    return undo;
  }
  undo();
  return null;
}

test("a write-protected file is saved through ostedit_cli beside the program, and its refusal says why", async (t) => {
  freshIni();
  const before = fs.readFileSync(ini, "utf8");
  const unprotect = protect(ini);
  if (!unprotect) return t.skip("files cannot be write-protected here");
  try {
    const session = await openWindow();
    try {
      await session.click(button("Add device"));
      await session.element(`${deviceRows}[contains(., 'Ostrel device')]`);
      await session.click(button("Save configuration"));
      const dialog = `//*[@role='dialog'][.//*[text()='Failed to save the configuration file']]`;
      await session.element(dialog);
      const text = await session.text(dialog);
      // The command-line program's own words, not its exit code, nor a missing program.
      assert.match(text, /Permission error: Failed to write configuration file: (Operation not permitted|Permission denied)/);
      assert.doesNotMatch(text, /CLI tool failed|not found in application directory/);
    } finally {
      await session.end();
    }
  } finally {
    unprotect();
  }
  assert.equal(fs.readFileSync(ini, "utf8"), before);
});

test("a file that cannot be read at start gives the page the reader's reason", async () => {
  freshIni();
  fs.writeFileSync(ini, "[VendorInformation\r\nnot an entry\r\n");
  // The reader's words, as the command-line program reports them.
  const read = spawnSync(cli, ["--config-file", ini, "read-config"], { env, encoding: "utf8" });
  const reason = read.stderr.trim().replace(/^Error: /, "");
  assert.notEqual(reason, "");
  const session = await openWindow();
  try {
    const record = await session.scriptAsync(`
      const done = arguments[arguments.length - 1];
      const bridge = window.__OSTEDIT_BRIDGE__;
      bridge.onMessage((text) => {
        const message = JSON.parse(text);
        if (message.id === "e2e-session") done(message.result);
      });
      bridge.send(JSON.stringify({ id: "e2e-session", cmd: "get_session_data", args: {} }));`);
    assert.equal(record.configInfo.valid, false);
    // In the words of the load's answer, as a later Revert reports the same failure.
    assert.equal(record.configInfo.loadError, `Failed to read config: ${reason}`);
  } finally {
    await session.end();
  }
});
