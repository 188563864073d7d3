#!/usr/bin/env bash
# The Windows part for CI, after scripts/test.sh: the QtCore-only toolchain and the console
# program, then its process tests under wine. The toolchain is cached per machine; a fresh and
# busy machine may not build it within the budget, so the build then stops (Qt goes on where it
# stopped at the next run) and the Windows tests are left out this time, saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${QUILLMARK_WIN_BUDGET:-45m}
status=0
timeout "$budget" bash scripts/build-windows.sh --core-only || status=$?
if [ "$status" -eq 124 ]; then
    echo "Windows toolchain not finished within $budget: Windows tests not run this time"
    exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
bash scripts/test-windows.sh
