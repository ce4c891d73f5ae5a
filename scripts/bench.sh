#!/usr/bin/env bash
# Release build of the benchmarks, then runs them. Arguments go to the benchmark binary.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"

# Let clones in other folders (CI) share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDELVANOOK_BUILD_TESTS=OFF -DDELVANOOK_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)" --target delvanook_bench
exec "$build/bench/delvanook_bench" "$@"
