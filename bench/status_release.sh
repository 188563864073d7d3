#!/usr/bin/env bash
# `quillmark status` of a large release (SCRIPTS scripts holding about TOTAL_MB MB of text, one
# set) against the same names with tiny files, and the reading itself (quillmark_md5 --pool:
# fingerprint and decoding check on a pool, as the catalogue reads) against md5sum over the same
# files on one core and spread over the same cores (xargs -P). Each pair runs in one round, the
# order alternating; prints the median of each and of each pair's ratio. With CPUS (a taskset
# list, e.g. 0,1) every command runs on those CPUs only (the test server does not); with DELAY_MS
# the program reaches the server through a link of that round trip (tests/tds_server/tds_relay.py),
# as it reaches a real one, instead of on the same machine.
#   bash bench/status_release.sh [build/bin]      SCRIPTS=2000 TOTAL_MB=770 ROUNDS=7 CPUS=0,1
# SERVER_CPUS (a taskset list) keeps the test server (and the relay) on CPUs of their own, as a
# server on another machine is: CPUS=0-13 SERVER_CPUS=14.
#   DELAY_MS=10 bash bench/status_release.sh
set -euo pipefail

bin=$(realpath "${1:-build/bin}")
scripts=${SCRIPTS:-2000}
total_mb=${TOTAL_MB:-770}
rounds=${ROUNDS:-7}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/quillmark-bench-status.XXXXXX)
server_pid=
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

pin=()
cores=$(nproc)
if [ -n "${CPUS:-}" ]; then
    pin=(taskset -c "$CPUS")
    cores=$(taskset -c "$CPUS" nproc)
fi

# Both releases: the same names; the large one's scripts of accented UTF-8 text cut by GO.
python3 - "$work" "$scripts" "$total_mb" <<'PY'
import os, sys
work, scripts, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
line = "-- ação número 42: até já, café com pão " + "x" * 40 + "\r\n"
size = total_mb * 1024 * 1024 // scripts
body = (line * (size // len(line.encode()) + 1)).encode()[:size - 32]
for kind in ("large", "tiny"):
    os.makedirs(os.path.join(work, kind, "01_base"))
    with open(os.path.join(work, kind, "patch.ver"), "w") as f:
        f.write("1\r\n")
    with open(os.path.join(work, kind, "01_base.patch"), "w", newline="") as f:
        for i in range(scripts):
            f.write("s%05d.sql\r\n" % i)
    for i in range(scripts):
        with open(os.path.join(work, kind, "01_base", "s%05d.sql" % i), "wb") as f:
            if kind == "tiny":
                f.write(b"select %d\r\n" % i)
            else:
                f.write(b"/*\r\n" + body + b"*/\r\nselect %d\r\nGO\r\n" % i)
PY
cat "$work"/large/01_base/* >/dev/null # all read from the page cache

server_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
"${server_pin[@]}" python3 "$here/../tests/tds_server/tds_server.py" --port 0 --user bench --password bench-pw \
    >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q listening "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.out")
if [ "${DELAY_MS:-0}" -gt 0 ]; then
    "${server_pin[@]}" python3 "$here/../tests/tds_server/tds_relay.py" --target-port "$port" --delay-ms "$DELAY_MS" \
        >"$work/relay.out" 2>"$work/relay.err" &
    relay_pid=$!
    for _ in $(seq 100); do
        grep -q listening "$work/relay.out" 2>/dev/null && break
        sleep 0.1
    done
    port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$work/relay.out")
fi

nanoseconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $((end - start))
}
status_of() {
    QUILLMARK_PASSWORD=bench-pw nanoseconds "${pin[@]}" "$bin/quillmark" status \
        --server 127.0.0.1 --port "$port" --user bench --encrypt optional --dir "$work/$1"
}
files=("$work"/large/01_base/*.sql)
per=$(((${#files[@]} + cores - 1) / cores))
md5_spread() { printf '%s\0' "${files[@]}" | "${pin[@]}" xargs -0 -P "$cores" -n "$per" md5sum; }
md5_one() { "${pin[@]}" md5sum "${files[@]}"; }
ours_pool() { "${pin[@]}" "$bin/quillmark_md5" --pool 0 "${files[@]}"; }

status_of tiny >/dev/null # the first login creates the tracking tables
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: >"$work/t"
for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        large=$(status_of large); tiny=$(status_of tiny)
        pool=$(nanoseconds ours_pool); spread=$(nanoseconds md5_spread); one=$(nanoseconds md5_one)
    else
        tiny=$(status_of tiny); large=$(status_of large)
        one=$(nanoseconds md5_one); spread=$(nanoseconds md5_spread); pool=$(nanoseconds ours_pool)
    fi
    echo "$large $tiny $pool $spread $one" >>"$work/t"
done
col() { awk -v c="$1" '{ print $c / 1e9 }' "$work/t" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$work/t" | median; }
mb=$(du -sm "$work/large/01_base" | cut -f1)
echo "scripts $scripts, $mb MB, $cores cores${CPUS:+ (taskset $CPUS)}, link ${DELAY_MS:-0} ms${SERVER_CPUS:+, server on $SERVER_CPUS}, median of $rounds"
printf '%-34s %8s s\n' "status, large release" "$(col 1)" "status, tiny files" "$(col 2)" \
    "reading on the pool (quillmark_md5)" "$(col 3)" "md5sum spread over the cores" "$(col 4)" \
    "md5sum on one core" "$(col 5)"
printf '%-34s %8s\n' "status large / tiny" "$(ratio 1 2)" "reading / md5sum spread" "$(ratio 3 4)" \
    "reading / md5sum one core" "$(ratio 3 5)"
