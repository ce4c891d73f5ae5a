#!/usr/bin/env bash
# Sets up the machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole test suite. Extra arguments go to ctest (e.g. -L unit).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/setup.sh"

# Let clones in other folders (CI) share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDELVANOOK_SANITIZE=ON \
  -DDELVANOOK_BUILD_TESTS=ON -DDELVANOOK_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
