# Shared settings of the scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-ostrel}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so several checkouts share cached objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# ccache reads the list of included files from the compiler's own dependency output rather
# than running the preprocessor first, which added about a third to every compile it
# could not take from the cache.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"

# Keeps one wineserver alive for the whole run, so each test program starts fast.
# The first Windows program of a server session starts wine's own background
# processes (services.exe and the device hosts), and they keep the standard error
# of that program for as long as they live. Started here with every stream on
# /dev/null, they never hold the output pipe of a test, which CTest would
# otherwise wait on until the test times out.
start_wineserver() {
  wineserver -p >/dev/null 2>&1 || true
  /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

# Installs the npm packages pinned in DIR's package-lock.json, unless they were installed
# after the lock file last changed.
npm_install_pinned() {
  [ "$1/node_modules/.package-lock.json" -nt "$1/package-lock.json" ] ||
    (cd "$1" && npm ci --no-audit --no-fund >/dev/null)
}
