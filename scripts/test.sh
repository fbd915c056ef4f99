#!/usr/bin/env bash
# Installs and builds everything, then runs every test suite of every build:
# linux, linux-tsan, linux-asan (AddressSanitizer with leak checks, and
# UndefinedBehaviorSanitizer), win64 (under wine), the win32 export check and the
# window program's page.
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

echo
echo "=== summary"
printf '%s\n' "${summaries[@]}"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
