#!/usr/bin/env bash
# Runs the window's end-to-end tests: the page built and installed beside the program of
# the linux build, then the tests under a virtual X display with a window manager (the
# tests start openbox; xdotool gives the window real pointer and key input). Screenshots
# of the two pages go to build/linux/e2e.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
BIN="$ROOT/build/linux"
E2E="$ROOT/config-gui/e2e"

npm_install_pinned "$ROOT/config-gui/page"
npm_install_pinned "$E2E"
(cd "$ROOT/config-gui/page" && npm run build >/dev/null)
cmake --build "$BIN" --target ostedit ostedit_cli ostedit_page ostrel32 >/dev/null

export OSTEDIT="$BIN/config-gui/ostedit"
export OSTEDIT_CLI="$BIN/ostedit_cli/ostedit_cli"
export TEMPLATE_INI="$ROOT/examples/ostrel32_template.ini"
export OUT_DIR="$BIN/e2e"
# -noreset: the server keeps going when its last client (each file's window manager and
# window) disconnects, so the next file never meets a display in the middle of a reset.
exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" node --test --test-concurrency=1 "$E2E"/*.test.mjs
