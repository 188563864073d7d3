#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into fuzz-build/ and runs each for the given seconds.
#   bash scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B fuzz-build -DQUILLMARK_FUZZ=ON -DQUILLMARK_WINDOW=OFF \
    -DQUILLMARK_TESTS=OFF -DQUILLMARK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build fuzz-build -j 2
for target in fuzz-build/bin/fuzz_*; do
    corpus="fuzz-build/corpus/$(basename "$target")"
    mkdir -p "$corpus"
    echo "== $(basename "$target") for ${seconds}s"
    "$target" -max_total_time="$seconds" -max_len=65536 "$corpus"
done
