#!/usr/bin/env bash
# Runs one fuzz target of the linux-fuzz build for a while:
#   scripts/fuzz.sh NAME [SECONDS]   (SECONDS defaults to FUZZ_SECONDS, else 30)
#   scripts/fuzz.sh                  lists the targets
# The seed inputs kept in the source tree are read, never written; what the run learns
# goes to build/linux-fuzz/fuzz/corpus/NAME and is kept for the next run. A failing input
# is saved as build/linux-fuzz/fuzz/artifacts/NAME/crash-... (or leak-, timeout-), and the
# script exits non-zero. Build first: scripts/setup.sh linux-fuzz.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FUZZ_DIR="$ROOT/build/linux-fuzz/fuzz"
if (($# == 0)); then
  for seeds in "$FUZZ_DIR"/*.seeds; do
    [ -e "$seeds" ] && basename "$seeds" .seeds
  done
  exit 0
fi

name="$1"
seconds="${2:-${FUZZ_SECONDS:-30}}"
program="$FUZZ_DIR/$name"
if [ ! -x "$program" ] || [ ! -f "$FUZZ_DIR/$name.seeds" ]; then
  echo "fuzz: no target $name in $FUZZ_DIR (scripts/setup.sh linux-fuzz builds them)" >&2
  exit 2
fi
seeds="$(head -n 1 "$FUZZ_DIR/$name.seeds")"
options=()
[ -f "$FUZZ_DIR/$name.options" ] && read -r -d '' -a options <"$FUZZ_DIR/$name.options" || true
corpus="$FUZZ_DIR/corpus/$name"
artifacts="$FUZZ_DIR/artifacts/$name"
mkdir -p "$corpus" "$artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
echo "fuzz: $name for ${seconds}s"
# -timeout: an input that takes longer counts as a hang of the code under test.
exec "$program" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 "${options[@]}" \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds"
