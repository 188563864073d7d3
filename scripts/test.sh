#!/usr/bin/env bash
# Builds Quillmark into build/ and runs every test: the Linux build's, the Debian package and the
# Ansible collection installed and removed again (scripts/test-package.sh: root or sudo), then the
# Windows console program's under wine (its toolchain is built once per machine, see
# scripts/ci-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j 2
# The Debian package and the Ansible collection, installed as users install them and removed.
bash scripts/test-package.sh build
# CI stops at 90 minutes: a fresh machine's Windows toolchain gets what is left of 80, so the
# console program's build and its tests still fit.
left=$((80 * 60 - SECONDS))
QUILLMARK_WIN_BUDGET=${QUILLMARK_WIN_BUDGET:-$((left > 1 ? left : 1))} bash scripts/ci-windows.sh
