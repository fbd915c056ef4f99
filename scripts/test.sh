#!/usr/bin/env bash
# Installs and builds everything, then runs every test suite of every build:
# linux, linux-tsan, linux-asan (AddressSanitizer with leak checks, and
# UndefinedBehaviorSanitizer), win64 (under wine), the win32 export check, the
# window program's page, the window itself end to end, and each fuzz target of
# linux-fuzz for FUZZ_SECONDS (default 30).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/setup.sh" || exit 1

failed=()
summaries=()
for preset in linux linux-tsan linux-asan win64 win32; do
  echo "=== tests: $preset"
  [ "$preset" = win64 ] && start_wineserver
  log="$ROOT/build/$preset/ctest.log"
  jobs="$JOBS"
  # Sanitized and emulated programs are heavier; two at a time keep timing tests honest.
  case "$preset" in linux-tsan|linux-asan|win64) jobs=2 ;; esac
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  summaries+=("$preset: $(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)")
  ((status == 0)) || failed+=("$preset")
done

echo "=== tests: page"
mkdir -p "$ROOT/build"
if bash "$ROOT/config-gui/page/test.sh" 2>&1 | tee "$ROOT/build/page-test.log"; then
  summaries+=("page: $(grep -E 'Tests +[0-9]+ passed' "$ROOT/build/page-test.log" | tail -n 1 | sed 's/^ *//')")
else
  summaries+=("page: failed")
  failed+=("page")
fi

echo "=== tests: window end to end"
if bash "$ROOT/config-gui/e2e/run.sh" 2>&1 | tee "$ROOT/build/window-e2e.log"; then
  summaries+=("window: $(grep -E '^# pass' "$ROOT/build/window-e2e.log" | tail -n 1 | sed 's/^# //') (screenshots in build/linux/e2e)")
else
  summaries+=("window: failed")
  failed+=("window")
fi

fuzz_targets=$("$ROOT/scripts/fuzz.sh")
[ -n "$fuzz_targets" ] || { summaries+=("fuzz: no targets built"); failed+=("fuzz"); }
# Each fuzz target is one process on one core for its whole time: as many run at once as
# there are cores, each still fuzzing for FUZZ_SECONDS.
running=0
for target in $fuzz_targets; do
  echo "=== fuzz: $target"
  log="$ROOT/build/linux-fuzz/fuzz/$target.log"
  rm -f "$log.status"
  ("$ROOT/scripts/fuzz.sh" "$target" "${FUZZ_SECONDS:-30}" >"$log" 2>&1; echo $? >"$log.status") &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n
    running=$((running - 1))
  fi
done
wait
for target in $fuzz_targets; do
  log="$ROOT/build/linux-fuzz/fuzz/$target.log"
  if [ "$(cat "$log.status" 2>/dev/null)" = 0 ]; then
    summaries+=("fuzz $target: $(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)")
  else
    tail -n 60 "$log"
    summaries+=("fuzz $target: failed (build/linux-fuzz/fuzz/$target.log)")
    failed+=("fuzz:$target")
  fi
done

echo
echo "=== summary"
printf '%s\n' "${summaries[@]}"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
