#!/usr/bin/env bash
# Runs test suites again and again while every core is busy, and lists the tests that
# failed. Use it before a change to threaded code lands: a test that waits on timing
# instead of on the event it means fails here long before it fails in CI.
#
#   scripts/stress-tests.sh [-n ROUNDS] [-r REGEX] [PRESET...]
#
#   -n ROUNDS  how often each preset's suites run (default 3)
#   -r REGEX   only the test programs that match (ctest -R)
#   PRESET     linux, linux-tsan, linux-asan or win64 (default: linux linux-tsan)
#
# The presets are built first (scripts/setup.sh). The load is stress-ng with one CPU
# worker per core, started for each run with a time limit and stopped when the run ends.
# Exit code 0 when every run passed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

rounds=3
regex=""
while getopts "n:r:" option; do
  case "$option" in
    n) rounds="$OPTARG" ;;
    r) regex="$OPTARG" ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
presets=("$@")
((${#presets[@]})) || presets=(linux linux-tsan)

if ! command -v stress-ng >/dev/null 2>&1; then
  echo "stress-tests: installing stress-ng"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq stress-ng >/dev/null || exit 1
fi

"$ROOT/scripts/setup.sh" "${presets[@]}" || exit 1

# A run that takes longer than this is stopped by ctest anyway; the load never outlives it.
load_limit=3600
load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
    load_pid=""
  fi
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM

declare -A failures=()
runs_failed=0
out="$ROOT/build/stress"
mkdir -p "$out"
for preset in "${presets[@]}"; do
  [ "$preset" = win64 ] && start_wineserver
  for ((round = 1; round <= rounds; ++round)); do
    echo "=== stress: $preset, round $round of $rounds, $(nproc) CPU workers"
    stress-ng --cpu "$(nproc)" --timeout "${load_limit}s" --quiet &
    load_pid=$!
    log="$out/$preset-$round.log"
    args=(--preset "$preset" -j "$JOBS")
    [ -n "$regex" ] && args+=(-R "$regex")
    ctest "${args[@]}" >"$log" 2>&1
    status=$?
    stop_load
    grep -E 'tests passed|No tests were found' "$log" | tail -n 1
    if ((status != 0)); then
      ((++runs_failed))
      # The GoogleTest cases that failed, or the program when it failed otherwise
      # (crash, time-out, sanitizer report).
      while read -r name; do
        failures["$preset: $name"]=$((${failures["$preset: $name"]:-0} + 1))
      done < <({ grep -oE '^\[  FAILED  \] [^ ]+ \(' "$log" | sed -E 's/^\[  FAILED  \] //; s/ \($//'
                 sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) \((.*)\)$/\1 (\2)/p' "$log"; } | sort -u)
      echo "    log: $log"
    fi
  done
done

echo
echo "=== stress summary"
if ((${#failures[@]} == 0)); then
  echo "every run passed"
  exit 0
fi
for name in "${!failures[@]}"; do
  echo "${failures[$name]}x $name"
done | sort -t' ' -k2
echo "FAILED: $runs_failed run(s)"
exit 1
