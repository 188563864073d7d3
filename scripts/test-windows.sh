#!/usr/bin/env bash
# Runs the command line's process tests against the Windows console program under wine: the test
# driver and the test server stay on Linux and run the Windows program as a black box (exit
# codes, output, log files, the server's record). Needs the Linux build (scripts/test.sh) and a
# Windows build (scripts/build-windows.sh, or with --core-only).
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath -m "${1:-dist/Quillmark-3.1-win64/quillmark-cli.exe}")
[ -f "$program" ] || { echo "no Windows program at $program" >&2; exit 2; }
# The command line's process tests: one program per command, as CTest runs them.
process_tests=(build/tests/cli_*_process_tests)
[ -x "${process_tests[0]}" ] || { echo "build the Linux tests first" >&2; exit 2; }

if ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed"; then
    # shellcheck source=lib/apt.sh
    source scripts/lib/apt.sh
    apt_install wine64
fi
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)

# A prefix of its own, made anew: no state from an earlier run or another user.
WINEPREFIX=$(mktemp -d /tmp/quillmark-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
env -u DISPLAY "$wine" wineboot --init >/dev/null 2>&1
/usr/lib/wine/wineserver -w
# One server for every run of the program, so each start does not pay for a new one.
/usr/lib/wine/wineserver -p

export QUILLMARK_TEST_PROGRAM=$program QUILLMARK_TEST_LAUNCHER=$wine
# A run bound to a plan checks each script as it reads it: a script rewritten while the one
# before it runs is not sent. (The link cases stay on Linux: wine follows this system's links.)
if [ -x build/tests/plan_process_tests ]; then
    build/tests/plan_process_tests \
        --gtest_filter='BoundRun/ScriptChangedWhileTheRunRuns.NothingOfItIsSent/Rewritten:BoundRun/ScriptChangedWhileTheRunRuns.NothingOfItIsSent/OneByteSameSizeAndTime'
fi
# Now and then (about one full run in ten here) a start under wine ends at once with exit code 1
# and no output at all, before the program says anything. A test that failed so gets one more
# run when that is what a run showed; a test that fails twice fails the whole.
run_under_wine() {
    local tests=$1 output status=0 failed
    output=$(mktemp)
    "$tests" | tee "$output" || status=$?
    [ "$status" -eq 0 ] && { rm -f "$output"; return 0; }
    grep -qzP 'exit 1\n--- stdout\n--- stderr\n' "$output" || { rm -f "$output"; return "$status"; }
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_.]*\) (.*/\1/p' "$output" | paste -sd:)
    rm -f "$output"
    [ -n "$failed" ] || return "$status"
    echo "== failed under wine, run once more: $failed"
    "$tests" --gtest_filter="$failed" || return
    echo "== passed on the second run under wine: $failed"
}
status=0
for tests in "${process_tests[@]}"; do
    run_under_wine "$tests" || status=$?
done
exit "$status"
