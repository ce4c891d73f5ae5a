#!/usr/bin/env bash
# Sets up the machine, makes a release build and runs the program.
# Arguments go to the program (e.g. --version).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"

# Let clones in other folders (CI) share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDELVANOOK_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target delvanook
exec "$build/bin/delvanook" "$@"
