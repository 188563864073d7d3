#!/usr/bin/env bash
# Peak memory (maximum resident set size, from /usr/bin/time -v) of `quillmark patch` running one
# large script against the local test server: UTF-8, Windows-1252 and UTF-16 scripts, with
# batches that pass and with batches that fail (their text then goes into the log). Prints one
# line per case with the script's size, the peak and the peak over the size.
#   bash bench/memory_cli.sh [build/bin/quillmark]     SIZE_MB=1024 BATCH_KB=1024
#   CASES="utf8:pass cp1252:fail" bash bench/memory_cli.sh
# PAIR=1 lists a second script of the same size after the first: the run reads it while the first
# is recorded, so the peak covers both (goal: within twice the script and 64 MB).
set -euo pipefail

program=$(realpath "${1:-build/bin/quillmark}")
size_mb=${SIZE_MB:-1024}
batch_kb=${BATCH_KB:-1024}
cases=${CASES:-"utf8:pass utf8:fail utf8lf:pass cp1252:pass cp1252:fail utf16:pass utf16:fail"}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quillmark-bench-memory.XXXXXX)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A script of about size_mb MB on disk: batches of about batch_kb KB, each a block comment of
# accented text and one statement, which the server refuses when the batch is to fail. Lines end
# with CR LF, or LF alone for utf8lf.
make_script() {
    local encoding=$1 mode=$2 path=$3
    python3 - "$encoding" "$mode" "$path" "$size_mb" "$batch_kb" <<'PY'
import sys
encoding, mode, path, size_mb, batch_kb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
codec = {"utf8": "utf-8", "utf8lf": "utf-8", "cp1252": "cp1252", "utf16": "utf-16-le"}[encoding]
eol = "\n" if encoding == "utf8lf" else "\r\n"
line = "-- ação número 42: até já, café com pão " + "x" * 40 + eol
statement = ("select 1" if mode == "pass" else "selec 1") + eol
body = line * max(1, (batch_kb * 1024) // len(line.encode("utf-8")))
batch = ("/*" + eol + body + "*/" + eol + statement + "GO" + eol).encode(codec)
total = size_mb * 1024 * 1024
with open(path, "wb") as out:
    if encoding == "utf16":
        out.write(b"\xff\xfe")
    written = 0
    while written < total:
        out.write(batch)
        written += len(batch)
PY
}

python3 "$here/../tests/tds_server/tds_server.py" --port 0 --user bench --password bench-pw \
    >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q listening "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.out")

printf '%-8s %-5s %10s %14s %8s %6s\n' encoding batch "script MB" "peak RSS MB" "x size" exit
for c in $cases; do
    encoding=${c%%:*}
    mode=${c##*:}
    dir="$work/$encoding-$mode"
    mkdir -p "$dir/A"
    echo 1 >"$dir/patch.ver"
    printf 's.sql\r\n' >"$dir/A.patch"
    make_script "$encoding" "$mode" "$dir/A/s.sql"
    bytes=$(stat -c %s "$dir/A/s.sql")
    if [ "${PAIR:-0}" = 1 ]; then
        cp "$dir/A/s.sql" "$dir/A/t.sql"
        printf 's.sql\r\nt.sql\r\n' >"$dir/A.patch"
    fi
    set +e
    QUILLMARK_PASSWORD=bench-pw /usr/bin/time -v -o "$dir/time.txt" "$program" patch \
        --server 127.0.0.1 --port "$port" --user bench --encrypt optional --yes --dir "$dir" >/dev/null 2>"$dir/err.txt"
    status=$?
    set -e
    peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
    awk -v e="$encoding" -v m="$mode" -v b="$bytes" -v p="$peak_kb" -v s="$status" 'BEGIN {
        printf "%-8s %-5s %10.0f %14.0f %8.2f %6d\n", e, m, b / 1048576, p / 1024, p * 1024 / b, s }'
    rm -rf "$dir"
done
