#!/bin/bash
# Makes the bundled demo-dictation recording: one English sentence from the small speech
# model's vocabulary, spoken by espeak-ng, as 16 kHz 16-bit mono WAV with silence around it.
# usage: tools/demo/make_demo_sample.sh [OUT.wav]
set -euo pipefail
out=${1:-"$(dirname "$0")/../../data/demo/dictation_sample.wav"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 150 -p 50 -w "$tmp/speech.wav" "push the commit to github tomorrow"
sox "$tmp/speech.wav" -r 16000 -c 1 -b 16 "$out" pad 0.6 0.8
echo "wrote $out ($(espeak-ng --version | head -1))"
