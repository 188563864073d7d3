#!/usr/bin/env bash
# Installs the Debian packages Quillmark needs to build, test and run, when they are missing,
# then builds the FreeTDS the program ships beside itself (scripts/build-freetds.sh, cached).
set -euo pipefail
here=$(dirname "$0")

packages=(
    build-essential cmake pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl-dev libqscintilla2-qt6-dev
    freetds-dev freetds-bin libsybdb5 openssl libgnutls28-dev libkrb5-dev dpkg-dev xz-utils
    libgtest-dev libgmock-dev libbenchmark-dev
    clang python3 xauth xvfb fonts-dejavu-core qt6-translations-l10n
    ansible-core openssh-client yamllint pycodestyle pylint python3-voluptuous
    krb5-kdc krb5-admin-server krb5-user python3-gssapi
    nftables iproute2
    chromium
    dpkg-dev file help2man lintian desktop-file-utils man-db
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    # shellcheck source=lib/apt.sh
    source "$here/lib/apt.sh"
    echo "Installing: ${missing[*]}"
    apt_install "${missing[@]}"
fi

bash "$here/build-freetds.sh" >/dev/null
