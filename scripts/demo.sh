#!/usr/bin/env bash
# Installs what is missing, builds Quillmark into build/, lays out a demo program folder in
# build/demo/, starts the local TDS test server on 127.0.0.1 with a demo login, and runs the
# program there. The server stops when the window is closed. Without a display the server stays
# up for the command line until Ctrl+C.
#   QUILLMARK_DEMO_PASSWORD  the demo login's password (default: a fixed demo password)
#   QUILLMARK_DEMO_PORT      the server's port (default: any free port)
#   QUILLMARK_DEMO_DIR       where the demo's files go (default: build)
#   QUILLMARK_DEMO_PROGRAM   a quillmark already built: neither installs nor builds
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

program=${QUILLMARK_DEMO_PROGRAM:-}
if [ -z "$program" ]; then
    bash scripts/install-deps.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j "$(nproc)" --target quillmark
    program=build/bin/quillmark
fi

out=$(realpath -m "${QUILLMARK_DEMO_DIR:-build}")
demo=$out/demo
mkdir -p "$demo"
cp -R examples/demo/. "$demo/"
cp "$program" "$demo/quillmark"
# The client library the program was built with, where it looks first (FreeTDS 1.5: strict).
if [ -f "$(dirname "$program")/libsybdb.so.5" ]; then
    cp "$(dirname "$program")/libsybdb.so.5" "$demo/"
fi

user=demo
password="${QUILLMARK_DEMO_PASSWORD:-Demo-Quillmark-31}"
server_out=$(mktemp)
# The demo server forces encryption, as a production one should, with a certificate signed by a
# throwaway authority made now. The command line trusts that authority with --ca-file, the
# window with its "Autoridade (CA)..." button: both check the certificate against it.
tls=$out/demo-tls
rm -rf "$tls"
mkdir -m 700 "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -subj "/O=Quillmark demo/CN=Quillmark Demo CA" -days 2 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/key.pem" -out "$tls/cert.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$tls/cert.ext"
openssl x509 -req -in "$tls/cert.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/cert.ext" -out "$tls/cert.pem" 2>/dev/null
# Nothing is signed with the authority's key again.
rm -f "$tls/ca.key" "$tls/cert.csr" "$tls/cert.ext" "$tls/ca.srl"

# The server keeps the tracking tables between demo runs in this file.
python3 tests/tds_server/tds_server.py --port "${QUILLMARK_DEMO_PORT:-0}" \
    --user "$user" --password "$password" --state "$out/demo-server-state.json" \
    --encryption required --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" \
    >"$server_out" 2>"$out/demo-server.log" &
server_pid=$!
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    rm -f "$server_out" "$tls/key.pem"
}
trap stop_server EXIT
trap 'exit 0' INT TERM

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
    echo "demo.sh: the test server did not start; see $out/demo-server.log" >&2
    exit 1
fi

status_line=$(printf 'QUILLMARK_PASSWORD=%q %q status --server 127.0.0.1 --port %s --user %s --ca-file %q' \
    "$password" "$demo/quillmark" "$port" "$user" "$tls/ca.pem")

fleet_line=$(printf '(cd %q && QUILLMARK_PASSWORD=%q ansible-playbook -i inventory.yml patch-demo.yml -e quillmark_demo_port=%s -e quillmark_demo_dir=%q)' \
    "$root/ansible/examples/demo" "$password" "$port" "$out")

cat <<INFO

Quillmark demo
  Servidor:      127.0.0.1
  Porta:         $port
  Autenticação:  SQL Server Autentication
  Usuário:       $user
  Senha:         $password
  Criptografia:  Obrigatória
  Autoridade:    press "Autoridade (CA)..." and choose $tls/ca.pem,
                 the demo server's authority, made just now (leave "Confiar no certificado
                 do servidor" unticked: the certificate is then checked against it)

The command line, from another terminal while the demo server runs:
  program:       $demo/quillmark
  password:      in QUILLMARK_PASSWORD (never an argument; asked on the terminal when unset)
  authority:     $tls/ca.pem (the demo server's, for --ca-file)
  $status_line

The fleet role on the demo server as a fleet of one: a check that writes the plan, then the run
held to it (Debian's ansible-core; results in $out/demo-fleet-results/):
  $fleet_line
INFO

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat <<HINT

No display here (DISPLAY and WAYLAND_DISPLAY are not set), so the window cannot open. The demo
server stays up for the command line above until Ctrl+C. To see the window, run
    bash scripts/demo.sh
from a desktop session on this machine, or log in with "ssh -X" and run it there.
HINT
    wait "$server_pid"
    exit 0
fi

echo
echo "The test server stops when the window is closed."
"$demo/quillmark"
