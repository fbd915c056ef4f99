#!/usr/bin/env bash
# Runs the window's end-to-end tests: the page built and installed beside the program of
# the linux build, then the tests under a virtual X display. Screenshots of the two pages
# go to build/linux/e2e.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$ROOT/build/linux"

(cd "$ROOT/config-gui/page" && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm run build >/dev/null)
cmake --build "$BIN" --target ostedit ostedit_cli ostedit_page ostrel32 >/dev/null

export OSTEDIT="$BIN/config-gui/ostedit"
export OSTEDIT_CLI="$BIN/ostedit_cli/ostedit_cli"
export TEMPLATE_INI="$ROOT/examples/ostrel32_template.ini"
export OUT_DIR="$BIN/e2e"
exec xvfb-run -a -s "-screen 0 1280x800x24" node --test --test-concurrency=1 "$ROOT/config-gui/e2e/window.test.mjs"
