#!/bin/sh
# Runs delvanook_whisper_bench once per model folder under $1 (one process per
# model, so that peak_rss_mb belongs to that model alone). Extra arguments go to
# the benchmark, e.g. --benchmark_repetitions=3 --benchmark_enable_random_interleaving.
# Usage: bench/run_whisper_bench.sh <models-dir> <bench-binary> [benchmark args...]
set -eu
models=$1
bench=$2
shift 2
for folder in "$models"/*/; do
  name=$(basename "$folder")
  [ -f "$folder/model.bin" ] || continue
  scratch=$(mktemp -d)
  ln -s "$(cd "$folder" && pwd)" "$scratch/$name"
  DELVANOOK_WHISPER_BENCH_MODELS=$scratch "$bench" --benchmark_filter="/$name/" "$@"
  rm -rf "$scratch"
done
