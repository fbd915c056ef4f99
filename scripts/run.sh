#!/usr/bin/env bash
# Installs and builds, then runs the main job on the simulated driver's built-in
# hardware: lists the interfaces, configures a vendor file for them in a temporary
# Windows directory, reads it back, and lets an RP1210 application exchange CAN frames
# between two clients of the configured device.
#
# scripts/run.sh window   builds the page and opens the window program ostedit on the
#                         same simulated hardware, with its vendor file in
#                         build/window-demo/windows, kept from one start to the next
#                         (needs a display; closes with the window).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "${1:-}" = window ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh window: the window needs a display (without one: xvfb-run -a scripts/run.sh window)" >&2
  exit 1
fi

"$ROOT/scripts/setup.sh" linux
BIN="$ROOT/build/linux"
CLI="$BIN/ostedit_cli/ostedit_cli"
LIBRARY="$BIN/ostrel32/$(basename "$(ls "$BIN"/ostrel32/libostrel32.so)")"

# A Windows directory of our own, named shared objects of our own, the built-in hardware.
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export OSTREL_WINDOWS_DIR="$WORK/windows"
export OSTREL_OBJECT_PREFIX="ostrel-run-$$-"
unset OSTBUS_SIM_CONFIG
mkdir -p "$OSTREL_WINDOWS_DIR"
cd "$WORK"

if [ "${1:-}" = window ]; then
  npm_install_pinned "$ROOT/config-gui/page"
  (cd "$ROOT/config-gui/page" && npm run build)
  cmake --build "$BIN" --target ostedit ostedit_page
  # The demo's Windows directory lives in the build folder, so saves survive the next start.
  export OSTREL_WINDOWS_DIR="$ROOT/build/window-demo/windows"
  mkdir -p "$OSTREL_WINDOWS_DIR"
  [ -f "$OSTREL_WINDOWS_DIR/ostrel32.ini" ] || cp "$ROOT/examples/ostrel32_template.ini" "$OSTREL_WINDOWS_DIR/ostrel32.ini"
  echo "=== ostedit (vendor file $OSTREL_WINDOWS_DIR/ostrel32.ini)"
  "$BIN/config-gui/ostedit"
  exit 0
fi

echo "=== ostedit_cli enumerate-devices"
"$CLI" enumerate-devices

echo "=== ostedit_cli autoconfigure (template: examples/ostrel32_template.ini)"
"$CLI" --config-template "$ROOT/examples/ostrel32_template.ini" autoconfigure

echo "=== ostedit_cli read-config ($OSTREL_WINDOWS_DIR/ostrel32.ini)"
"$CLI" read-config

echo "=== RP1210 library version"
"$BIN/examples/rp1210_version" "$LIBRARY"

echo "=== RP1210 CAN exchange on device 1"
"$BIN/examples/rp1210_can_exchange" "$LIBRARY" 1
echo "=== main job done"
