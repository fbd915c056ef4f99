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

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts openbox on the display and waits until it manages the screen; stop() ends it.
export async function startWindowManager() {
  const manager = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  // xdotool reads the desktop count from the window manager's root properties.
  await waitFor("the window manager", async () => (await xdotool("get_num_desktops")).trim() !== "");
  return {
    async stop() {
      if (manager.exitCode !== null) return;
      const ended = new Promise((resolve) => manager.once("exit", resolve));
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

  // Presses the mouse button on `from`, moves in steps to `to` (both screen points, or
  // XPaths of elements whose middle is meant) and lets go there.
  async drag(from, to, steps = 12) {
    const start = typeof from === "string" ? await this.pointAt(from) : from;
    const end = typeof to === "string" ? await this.pointAt(to) : to;
    await xdotool("mousemove", start.x - 1, start.y);
    await pause(40);
    await xdotool("mousemove", start.x, start.y);
    await pause(40);
    await xdotool("mousedown", 1);
    // The toolkit starts a drag only after the pointer moved a few pixels while pressed,
    // and follows the pointer through its motion events: small steps, each given time.
    for (let step = 1; step <= steps; ++step) {
      await xdotool("mousemove", Math.round(start.x + ((end.x - start.x) * step) / steps),
        Math.round(start.y + ((end.y - start.y) * step) / steps));
      await pause(40);
    }
    await xdotool("mousemove", end.x, end.y + 1);
    await pause(40);
    await xdotool("mousemove", end.x, end.y);
    await pause(40);
    await xdotool("mouseup", 1);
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
// accessibility faults; the violations of serious or critical impact, each as
// "rule: targets".
export async function seriousViolations(session, within) {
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
  return result.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.targets.join(", ")}`);
}
