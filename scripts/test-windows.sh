#!/usr/bin/env bash
# Runs the command line's process tests against the Windows console program under wine: the test
# driver and the test server stay on Linux and run the Windows program as a black box (exit
# codes, output, log files, the server's record). Needs the Linux build (scripts/test.sh) and a
# Windows build (scripts/build-windows.sh, or with --core-only).
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath -m "${1:-dist/Quillmark-3.1-win64/quillmark-cli.exe}")
[ -f "$program" ] || { echo "no Windows program at $program" >&2; exit 2; }
[ -x build/tests/cli_process_tests ] || { echo "build the Linux tests first" >&2; exit 2; }

if ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed"; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wine64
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

QUILLMARK_TEST_PROGRAM=$program QUILLMARK_TEST_LAUNCHER=$wine build/tests/cli_process_tests
