#!/usr/bin/env bash
# The Debian package and the Ansible collection as users install them: builds both into build/,
# checks the package with lintian, installs it with apt-get (its dependencies from apt), runs
# tests/package against the installed files (the program against the test server, a two-host
# fleet through the collection installed with ansible-galaxy), then removes the package and
# checks that nothing of it is left. Changes the machine: needs root or sudo, as CI has.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# shellcheck source=scripts/lib/apt.sh
source scripts/lib/apt.sh

if ! cmake --build "$build" --target package -j "${QUILLMARK_JOBS:-$(nproc)}" \
    > "$build/package.log" 2>&1; then
    cat "$build/package.log" >&2
    exit 1
fi
debs=("$build"/quillmark_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one package in $build" >&2
    exit 1
fi
deb=$(realpath "${debs[0]}")
ansible-galaxy collection build --force --output-path "$build" \
    ansible/ansible_collections/quillmark/sqlserver > /dev/null
echo "== $(basename "$deb"), $(basename "$build"/quillmark-sqlserver-*.tar.gz)"
dpkg-deb --contents "$deb"

echo "== lintian (fails on errors; warnings and notes listed)"
lintian --fail-on error --display-info --pedantic "$deb" 2>&1 | grep -v "root privileges"

removed_cleanly() {
    if dpkg-query -W -f='${Status}' quillmark 2>/dev/null | grep -q "installed"; then
        echo "quillmark is still installed" >&2
        return 1
    fi
    local left=0 path
    # Every file and link the package held, and its own folder; shared folders stay.
    while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then
            echo "left after removal: $path" >&2
            left=1
        fi
    done < <(dpkg-deb --contents "$deb" | awk '$6 !~ /\/$/ { sub(/^\./, "", $6); print $6 }'
             echo /usr/lib/quillmark)
    return $left
}

remove() {
    apt_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$apt_lock_wait" \
        purge -y -qq quillmark > /dev/null
}

echo "== apt-get install $(basename "$deb")"
apt_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$apt_lock_wait" \
    install -y -qq "$deb" > /dev/null
trap 'remove || true' EXIT
status=0
QUILLMARK_DEB=$deb /usr/bin/python3 tests/package/test_installed.py -v || status=$?

echo "== apt-get purge quillmark"
remove
trap - EXIT
removed_cleanly
exit $status
