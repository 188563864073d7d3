#!/usr/bin/env bash
# The Windows part of the tests, after the Linux ones: the QtCore-only toolchain and the console
# program, then its process tests under wine against the Linux test server.
#
# The toolchain is cached per machine (scripts/build-windows.sh); a fresh machine builds it
# first. QUILLMARK_WIN_BUDGET (seconds) bounds that build: when it runs out, the build is
# stopped with every process it started, Qt goes on where it stopped at the next run, and the
# Windows tests are left out this time, saying so. Without a budget the build takes what it
# takes.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${QUILLMARK_WIN_BUDGET:-0}

[[ "$budget" =~ ^[0-9]+$ ]] || { echo "QUILLMARK_WIN_BUDGET must be a number of seconds" >&2; exit 2; }

build_within_budget() {
    if [ "$budget" -eq 0 ]; then
        bash scripts/build-windows.sh --core-only
        return
    fi
    if [ "$budget" -lt 60 ]; then
        return 124
    fi
    # A process group of its own, so the watchdog stops ninja and the compilers too.
    local expired
    expired=$(mktemp)
    rm -f "$expired"
    setsid bash scripts/build-windows.sh --core-only &
    local build=$!
    # It ends by itself soon after the build does, so nothing of it outlives this script or
    # holds CI's output open.
    (
        end=$((SECONDS + budget))
        while kill -0 "$build" 2>/dev/null; do
            if [ "$SECONDS" -ge "$end" ]; then
                touch "$expired"
                kill -TERM -- "-$build"
                exit
            fi
            sleep 5
        done
    ) </dev/null >/dev/null 2>&1 &
    local watchdog=$!
    local status=0
    wait "$build" || status=$?
    wait "$watchdog" || true
    if [ -e "$expired" ]; then
        rm -f "$expired"
        return 124
    fi
    return "$status"
}

status=0
build_within_budget || status=$?
if [ "$status" -eq 124 ]; then
    echo "== Windows toolchain not finished within ${budget}s: Windows tests NOT run this time" \
        "(the next run goes on with the build)"
    exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
bash scripts/test-windows.sh dist/Quillmark-3.1-win64/quillmark-cli.exe
