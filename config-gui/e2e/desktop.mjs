// The desktop around the window under the virtual display: a window manager (openbox), so
// the window gets the keyboard focus and is placed as on a user's desktop, and xdotool,
// which gives the window real pointer and key input through the X server (the engine sees
// it as a person's mouse and keyboard, drags included). Also the accessibility scan
// (axe-core, injected into the page through WebDriver).

import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import { promisify } from "node:util";

import { ELEMENT, waitFor } from "./webdriver.mjs";

const run = promisify(execFile);

// Runs xdotool with `args`; its output.
export async function xdotool(...args) {
  return (await run("xdotool", args.map(String))).stdout;
}

// Starts openbox on the display and waits until it manages the screen; stop() ends it.
// An openbox that exits during start-up (it cannot open the display, say) fails the start
// at once with what openbox itself said.
export async function startWindowManager() {
  const manager = spawn("openbox", ["--sm-disable"], { stdio: ["ignore", "pipe", "pipe"] });
  // Openbox prints its messages on standard output, its toolkit's on standard error.
  let said = "";
  for (const stream of [manager.stdout, manager.stderr]) stream.setEncoding("utf8").on("data", (text) => { said += text; });
  const ended = new Promise((resolve) => manager.once("exit", resolve));
  // All of its output is in once its streams close.
  const closed = new Promise((resolve) => manager.once("close", resolve));
  const exited = () => manager.exitCode !== null || manager.signalCode !== null;
  // xdotool reads the desktop count from the window manager's root properties.
  await waitFor("the window manager", async () => exited() || (await xdotool("get_num_desktops")).trim() !== "");
  if (exited()) {
    await closed;
    const how = manager.signalCode ?? `exit code ${manager.exitCode}`;
    throw new Error(`the window manager ended during start-up (${how}): ${said.trim() || "it said nothing"}`);
  }
  return {
    async stop() {
      if (exited()) return;
      manager.kill();
      await ended;
    },
  };
}

// Real input for the window of `session`: the pointer at elements' places on the screen,
// drags, and keys sent to the focused element.
export class Desktop {
  constructor(session, title = "Ostrel RP1210 Configuration Tool") {
    this.session = session;
    this.title = title;
    this.origin = null;
  }

  // Raises the window and gives it the keyboard focus; learns where the page's (0, 0) is
  // on the screen from where a real pointer move lands in the page.
  async focus() {
    const ids = (await xdotool("search", "--sync", "--onlyvisible", "--name", `^${this.title}$`)).trim().split("\n");
    const window = ids[ids.length - 1];
    await xdotool("windowactivate", "--sync", window);
    const geometry = await xdotool("getwindowgeometry", "--shell", window);
    const at = Object.fromEntries(geometry.trim().split("\n").map((line) => line.split("=")));
    await this.session.script(`
      window.__e2ePointer = null;
      addEventListener("mousemove", (e) => { window.__e2ePointer = [e.screenX, e.screenY, e.clientX, e.clientY]; }, { capture: true });`);
    const probe = [Number(at.X) + 40, Number(at.Y) + Number(at.HEIGHT) - 20];
    await xdotool("mousemove", probe[0] + 1, probe[1]);
    await xdotool("mousemove", probe[0], probe[1]);
    const seen = await waitFor("a pointer move in the page", async () => {
      const point = await this.session.script("return window.__e2ePointer;");
      return point && point[0] === probe[0] && point[1] === probe[1] ? point : null;
    });
    this.origin = { x: seen[0] - seen[2], y: seen[1] - seen[3] };
  }

  // The screen point at the middle of the element at `xpath` (or `dy` pixels below its top).
  // The element need not be shown yet: controls that appear under the pointer have their
  // place already.
  async pointAt(xpath, { dy } = {}) {
    if (!this.origin) await this.focus();
    const id = await waitFor(xpath, () => this.session.find(xpath));
    const rect = await this.session.script(
      `const r = arguments[0].getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
      { [ELEMENT]: id });
    return {
      x: Math.round(this.origin.x + rect.x + rect.width / 2),
      y: Math.round(this.origin.y + rect.y + (dy ?? rect.height / 2)),
    };
  }

  async click(xpath) {
    const { x, y } = await this.pointAt(xpath);
    await xdotool("mousemove", x, y, "click", 1);
  }

  // The screen point inside the element at `xpath` at its top or bottom edge (the first or
  // last pixel row it covers), at the middle of its width: one step of 2 pixels from there
  // across that edge is outside the element.
  async edgePoint(xpath, edge) {
    if (!this.origin) await this.focus();
    const id = await waitFor(xpath, () => this.session.find(xpath));
    const rect = await this.session.script(
      `const r = arguments[0].getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
      { [ELEMENT]: id });
    const y = edge === "top" ? Math.ceil(rect.y) : Math.ceil(rect.y + rect.height) - 1;
    return { x: Math.round(this.origin.x + rect.x + rect.width / 2), y: this.origin.y + y };
  }

  // Presses the mouse button on the element at XPath `from` and drags it as a hand does, in
  // steps of 2 pixels: across to the column of the screen point `end`, then straight up or
  // down to it, where it lets go after the page has seen the pointer there. Nothing moves
  // back and forth: the drop follows the last move, whatever element that move entered.
  async drag(from, end) {
    const start = await this.pointAt(from);
    const source = { [ELEMENT]: await this.session.find(from) };
    await this.session.script(`
      const seen = (window.__e2eDrag = { started: false, at: null });
      addEventListener("dragstart", () => { seen.started = true; }, { capture: true });
      for (const type of ["dragenter", "dragover"]) {
        addEventListener(type, (e) => { seen.at = [e.clientX, e.clientY]; }, { capture: true });
      }`);
    // Controls may show only on hover: the page is to see the pointer over the source.
    await xdotool("mousemove", start.x, start.y);
    await waitFor("the pointer over the drag source", async () => {
      if (await this.session.script(`return arguments[0].matches(":hover");`, source)) return true;
      await xdotool("mousemove", start.x, start.y + 1);
      await xdotool("mousemove", start.x, start.y);
      return false;
    });
    await xdotool("mousedown", 1);
    const path = [];
    for (let x = start.x; x !== end.x; ) {
      x = end.x > x ? Math.min(x + 2, end.x) : Math.max(x - 2, end.x);
      path.push([x, start.y]);
    }
    const down = Math.sign(end.y - start.y);
    const vertical = [];
    for (let y = end.y; (y - start.y) * down > 0; y -= 2 * down) vertical.unshift([end.x, y]);
    for (const [x, y] of path) await xdotool("mousemove", x, y);
    // The drag starts once the pointer moved a few pixels while pressed.
    await waitFor("the drag to start", () => this.session.script(`return window.__e2eDrag.started;`));
    for (const [x, y] of vertical) await xdotool("mousemove", x, y);
    const at = [end.x - this.origin.x, end.y - this.origin.y];
    await waitFor("the page to see the drag at its end", async () => {
      const seen = await this.session.script(`return window.__e2eDrag.at;`);
      return seen !== null && seen[0] === at[0] && seen[1] === at[1];
    });
    await xdotool("mouseup", 1);
  }

  // Whether a list of the window's own is open over it (a selection's list is a window of
  // its own on the screen).
  async listOpen() {
    const shown = await xdotool("search", "--onlyvisible", "--class", ".").catch(() => "");
    return shown.trim().split("\n").filter((id) => id !== "").length > 1;
  }

  // Presses `keys` (xdotool's names: "Tab", "shift+Tab", "Return", "Escape", "Down"...)
  // one after another in the focused window.
  async keys(...keys) {
    if (!this.origin) await this.focus();
    await xdotool("key", "--delay", "30", ...keys);
  }
}

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Scans the page as it is shown now (or only the element at `within`, an XPath) for
// accessibility faults; the violations of moderate, serious or critical impact, each as
// "rule: targets".
export async function accessibilityFaults(session, within) {
  // The source goes in as part of the script: the page's policy refuses eval.
  const result = await session.scriptAsync(
    `${axeSource}
     ;const [within, done] = arguments;
     const context = within
       ? document.evaluate(within, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
       : document;
     window.axe.run(context, { resultTypes: ["violations"] }).then(
       (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(" ")) }))),
       (e) => done({ error: String(e) }));`,
    within ?? null,
  );
  if (result.error) throw new Error(`the accessibility scan failed: ${result.error}`);
  return result.filter((v) => ["moderate", "serious", "critical"].includes(v.impact)).map((v) => `${v.id}: ${v.targets.join(", ")}`);
}
