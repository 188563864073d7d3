#!/usr/bin/env bash
# Builds Quillmark into build/, lays out a demo program folder in build/demo/, starts the local
# TDS test server on 127.0.0.1 with a demo login, and runs the program there. The server stops
# when the program exits.
#   QUILLMARK_DEMO_PASSWORD  the demo login's password (default: a fixed demo password)
#   QUILLMARK_DEMO_PORT      the server's port (default: any free port)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "demo.sh: no display found (DISPLAY and WAYLAND_DISPLAY are not set), so the Quillmark" >&2
    echo "window cannot open here. Run this from a desktop session, or on a virtual display:" >&2
    echo "    xvfb-run -a bash scripts/demo.sh" >&2
    exit 1
fi

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target quillmark

demo=build/demo
mkdir -p "$demo"
cp -R examples/demo/. "$demo/"
cp build/bin/quillmark "$demo/quillmark"

user=demo
password="${QUILLMARK_DEMO_PASSWORD:-Demo-Quillmark-31}"
server_out=$(mktemp)
# The demo server forces encryption, as a production one should, with a throwaway certificate
# made now (no authority of this machine vouches for it, so the window is told to trust it).
tls=$(mktemp -d)
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=localhost" -days 2 \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
# The server keeps the tracking tables between demo runs in this file.
python3 tests/tds_server/tds_server.py --port "${QUILLMARK_DEMO_PORT:-0}" \
    --user "$user" --password "$password" --state build/demo-server-state.json \
    --encryption required --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" \
    >"$server_out" 2>build/demo-server.log &
server_pid=$!
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    rm -f "$server_out"
    rm -rf "$tls"
}
trap stop_server EXIT

port=""
for _ in $(seq 1 100); do
    line=$(head -n 1 "$server_out" 2>/dev/null || true)
    if [[ "$line" == "listening on 127.0.0.1:"* ]]; then
        port=${line##*:}
        break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "demo.sh: the test server did not start; see build/demo-server.log" >&2
    exit 1
fi

cat <<INFO

Quillmark demo
  Servidor:      127.0.0.1
  Porta:         $port
  Autenticação:  SQL Server Autentication
  Usuário:       $user
  Senha:         $password
  Criptografia:  Obrigatória, and tick "Confiar no certificado do servidor": the demo server's
                 certificate was made just now and no authority vouches for it (the log says
                 that it was trusted without a check)

The test server stops when the window is closed.
INFO

"$demo/quillmark"
