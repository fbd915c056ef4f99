// What every end-to-end test file shares: a temporary Windows directory with the vendor
// file, WebKitWebDriver, the window manager, and the window opened on a fresh session.
// Needs OSTEDIT (the program), OSTEDIT_CLI, TEMPLATE_INI and OUT_DIR (where the screenshots
// go); set by run.sh. A test file calls useWindow() once at its top.

import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";

import { startWindowManager } from "./desktop.mjs";
import { Session, waitFor } from "./webdriver.mjs";

export const program = process.env.OSTEDIT;
export const cli = process.env.OSTEDIT_CLI;
const outDir = process.env.OUT_DIR;
export const work = fs.mkdtempSync(path.join(os.tmpdir(), "ostedit-e2e-"));
export const windowsDir = path.join(work, "windows");
export const ini = path.join(windowsDir, "ostrel32.ini");
let driver;
let manager;
let base;

// The program hands documents to xdg-open; this one, first on the PATH, notes each file it
// is given as one line of `openedList`.
export const openedList = path.join(work, "opened.txt");
const fakeBin = path.join(work, "bin");
fs.mkdirSync(fakeBin, { recursive: true });
fs.writeFileSync(path.join(fakeBin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedList}'\n`, { mode: 0o755 });

export const env = {
  ...process.env,
  PATH: `${fakeBin}:${process.env.PATH}`,
  OSTREL_WINDOWS_DIR: windowsDir,
  OSTREL_OBJECT_PREFIX: `ostedit-e2e-${process.pid}-`,
  XDG_DATA_HOME: path.join(work, "data"),
  XDG_CONFIG_HOME: path.join(work, "config"),
  XDG_CACHE_HOME: path.join(work, "cache"),
};
delete env.OSTBUS_SIM_CONFIG;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function readConfig() {
  return JSON.parse(execFileSync(cli, ["--config-file", ini, "read-config"], { env, encoding: "utf8" }));
}

// A vendor file from the template; with `config` (the command-line program's JSON form)
// written into it.
export function freshIni(config) {
  fs.mkdirSync(windowsDir, { recursive: true });
  fs.copyFileSync(process.env.TEMPLATE_INI, ini);
  if (config) execFileSync(cli, ["--config-file", ini, "configure", JSON.stringify(config)], { env, stdio: "ignore" });
}

// Starts the window on a fresh session and waits until the start-up load has reached the
// page (the status bar names the file); closes the error of a device list asked for before
// that.
export async function openWindow() {
  const session = await Session.start(base, program, ["--automation"]);
  try {
    await session.element(`//*[contains(@class,'statusBar')]//*[contains(., 'ostrel32.ini')]`);
    const early = await session.find(`//*[@role='dialog'][.//*[text()='Failed to get device list']]//button[text()='Close']`);
    if (early) {
      await session.call("POST", `/element/${early}/click`, {});
      await waitFor("the early error to close", async () => !(await session.find(`//*[@role='dialog']`)));
    }
  } catch (error) {
    await session.end();
    throw error;
  }
  return session;
}

export async function saveScreenshot(session, name) {
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, name), await session.screenshot());
}

export const button = (label) => `//button[@aria-label='${label}']`;
export const deviceRows = `//li[contains(@class,'deviceRow')]`;
// The field that the caption `label` names.
export const field = (label) => `//*[self::input or self::select][@id=//label[text()='${label}']/@for]`;

export function useWindow() {
  before(async () => {
    manager = await startWindowManager();
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "inherit", "inherit"] });
    await waitFor("WebKitWebDriver", async () => (await (await fetch(`${base}/status`)).json()).value.ready);
  });

  after(async () => {
    if (driver && driver.exitCode === null) {
      const ended = new Promise((resolve) => driver.once("exit", resolve));
      driver.kill();
      await ended;
    }
    await manager?.stop();
    // The web view's helper processes may still be writing their caches as they end.
    await waitFor(`${work} to be removed`, () => {
      fs.rmSync(work, { recursive: true, force: true });
      return !fs.existsSync(work);
    });
  });
}
