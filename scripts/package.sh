#!/usr/bin/env bash
# Builds the Debian package in a Release tree of its own and checks what it holds:
#   scripts/package.sh [BUILD_DIR]        (default build/package; JOBS=n to limit the build)
# The .deb lands in BUILD_DIR; install it with `sudo apt install ./delvanook_*.deb`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/package}
jobs=${JOBS:-$(nproc)}
log() { printf '[package] %s\n' "$*" >&2; }

command -v dpkg-shlibdeps >/dev/null || { log "dpkg-shlibdeps is missing: install dpkg-dev"; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DDELVANOOK_BUILD_TESTS=OFF -DDELVANOOK_BUILD_BENCH=OFF -DDELVANOOK_SANITIZE=OFF \
  -DDELVANOOK_PACKAGED=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
# Only the program: the packaging step installs nothing else that needs building.
cmake --build "$build" --target delvanook -j"$jobs"
rm -f "$build"/delvanook_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/delvanook_*.deb)
log "built $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends >&2

# The layout the program relies on at run time.
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/delvanook ./usr/lib/delvanook/libonnxruntime.so.1 \
  ./usr/share/delvanook/assets/silero_vad_v6.onnx ./usr/share/delvanook/demo/dictation_sample.wav \
  ./usr/share/delvanook/demo/tiny-int8/model.bin ./usr/share/applications/delvanook.desktop \
  ./usr/share/icons/hicolor/256x256/apps/delvanook.png; do
  grep -q " $path\$" <<<"$contents" || { log "missing from the package: $path"; exit 1; }
done
log "contents checked"
printf '%s\n' "$deb"
