#!/usr/bin/env bash
# Installs what the build needs and configures and builds every preset.
# Idempotent: quick when nothing changed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PACKAGES=(
  cmake ninja-build ccache g++ pkg-config
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64
  libfmt-dev nlohmann-json3-dev libcli11-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets
  clang libclang-rt-14-dev
  # links the Windows test programs in a second rather than half a minute
  lld
  # the window on Linux, and its end-to-end tests under a virtual display
  libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver
  # a window manager and real pointer and key input for those tests
  openbox xdotool
)

# The window program's page is built and tested with Node.js and npm.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The wine prefix must exist before the first cross-built program runs.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup: creating the wine prefix $WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
start_wineserver

PRESETS=("$@")
((${#PRESETS[@]})) || PRESETS=(linux linux-tsan linux-asan win64 win32 linux-fuzz)
for preset in "${PRESETS[@]}"; do
  if [ ! -f "$ROOT/build/$preset/build.ninja" ]; then
    cmake --preset "$preset" -S "$ROOT" >/dev/null
  fi
  echo "setup: building $preset"
  cmake --build "$ROOT/build/$preset" -j "$JOBS"
done
