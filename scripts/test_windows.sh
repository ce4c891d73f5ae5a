#!/usr/bin/env bash
# Cross-builds the Windows-buildable libraries and their tests with MinGW-w64 and runs the
# tests under Wine, headless (Wine's null graphics driver), in a fresh Wine prefix.
# Needs the packages of scripts/packages.txt (installed here through scripts/setup.sh unless
# DELVANOOK_SKIP_SETUP=1). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${DELVANOOK_JOBS:-$(nproc)}
log() { printf '[test_windows] %s\n' "$*" >&2; }

if [ "${DELVANOOK_SKIP_SETUP:-0}" != 1 ]; then
  bash "$root/scripts/setup.sh"
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build="$root/build/win"
started=$SECONDS
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DDELVANOOK_BUILD_TESTS=ON >/dev/null
if ! cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  log "cross build failed"
  exit 1
fi
log "cross build: $((SECONDS - started)) s"

# A private prefix per run: nothing left from an earlier run or another user can change results.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/delvanook-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: the tests need neither, and Wine would otherwise offer to download them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

started=$SECONDS
# One server for the whole run, so test programs starting side by side do not race to start it.
wineserver -p
wineboot --init >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
log "Wine prefix: $((SECONDS - started)) s"

started=$SECONDS
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
log "tests under Wine: $((SECONDS - started)) s"
