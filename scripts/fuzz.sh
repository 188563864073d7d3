#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into fuzz-build/ and runs each for the given seconds.
# Fails when a target crashes (or a check of it fails) or stops before its time is up, after
# running every target.
#   bash scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B fuzz-build -DQUILLMARK_FUZZ=ON -DQUILLMARK_WINDOW=OFF \
    -DQUILLMARK_TESTS=OFF -DQUILLMARK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build fuzz-build -j 2
failed=()
for target in fuzz-build/bin/fuzz_*; do
    name=$(basename "$target")
    corpus="fuzz-build/corpus/$name"
    mkdir -p "$corpus"
    echo "== $name for ${seconds}s"
    start=$(date +%s)
    if ! "$target" -max_total_time="$seconds" -max_len=65536 "$corpus"; then
        echo "!! $name crashed or failed a check (the input is saved as crash-* here)" >&2
        failed+=("$name")
        continue
    fi
    ran=$(($(date +%s) - start))
    if ((ran + 1 < seconds)); then
        echo "!! $name stopped after ${ran}s of ${seconds}s" >&2
        failed+=("$name")
    fi
done
if ((${#failed[@]} > 0)); then
    echo "fuzzing failed: ${failed[*]}" >&2
    exit 1
fi
echo "every fuzz target ran ${seconds}s without a finding"
