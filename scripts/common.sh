# Shared settings of the scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-ostrel}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

# Keeps one wineserver alive for the whole run, so each test program starts fast.
start_wineserver() {
  wineserver -p >/dev/null 2>&1 || true
}
