#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks the layout the program relies on
# at run time: its private ONNX Runtime found through the RUNPATH, the shipped models and
# demo files under share/delvanook, the menu entry and the icon.
#   check_install_layout.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install layout: $*" >&2; exit 1; }
for f in bin/delvanook lib/delvanook/libonnxruntime.so.1 share/delvanook/assets/silero_vad_v6.onnx \
  share/delvanook/demo/dictation_sample.wav share/delvanook/demo/tiny-int8/model.bin \
  share/delvanook/wakeword_data/models/melspectrogram.onnx share/delvanook/wakeword_data/models/embedding_model.onnx \
  share/delvanook/wakeword_data/models/zapis.onnx share/delvanook/wakeword_data/models/stop.onnx \
  share/applications/delvanook.desktop share/icons/hicolor/64x64/apps/delvanook.png \
  share/icons/hicolor/256x256/apps/delvanook.png; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
runpath=$(readelf -d "$prefix/bin/delvanook" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN/../lib/delvanook' ] || fail "RUNPATH is '$runpath'"
# The loader resolves ONNX Runtime inside the prefix, not from the build tree.
libs=$(ldd "$prefix/bin/delvanook")  # captured first: grep -q would cut ldd's pipe short
grep -q "libonnxruntime.so.1 => $prefix/bin/../lib/delvanook/libonnxruntime.so.1" <<<"$libs" ||
  fail "ONNX Runtime not resolved from the prefix: $(grep onnxruntime <<<"$libs")"
grep -q '^Exec=delvanook %F$' "$prefix/share/applications/delvanook.desktop" || fail "menu entry does not start delvanook with the chosen files"
version=$("$prefix/bin/delvanook" --version)
[[ "$version" == "DelvaNook "* ]] || fail "the installed program does not start: $version"
echo "install layout OK"
