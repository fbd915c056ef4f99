#!/usr/bin/env bash
# Installs and builds, then runs the main job on the simulated driver.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/setup.sh" linux
BIN="$ROOT/build/linux"

echo "=== RP1210 library version"
"$BIN/examples/rp1210_version" "$BIN/ostrel32/$(basename "$(ls "$BIN"/ostrel32/libostrel32.so)")"
