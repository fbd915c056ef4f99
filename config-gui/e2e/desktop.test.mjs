// The desktop helpers themselves: a window manager that cannot start fails the test file
// with its own reason, rather than after the whole wait for a manager that is gone.

import assert from "node:assert/strict";
import { test } from "node:test";

import { startWindowManager } from "./desktop.mjs";

test("a window manager that exits during start-up fails the start with its own message", async () => {
  const display = process.env.DISPLAY;
  // A display nobody serves: openbox exits at once.
  process.env.DISPLAY = ":4093";
  try {
    await assert.rejects(startWindowManager(), /ended during start-up.*Failed to open the display/s);
  } finally {
    process.env.DISPLAY = display;
  }
});
