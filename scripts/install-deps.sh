#!/usr/bin/env bash
# Installs the Debian packages Quillmark needs to build, test and run, when they are missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl-dev libqscintilla2-qt6-dev
    freetds-dev freetds-bin libsybdb5 openssl libgnutls28-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang python3 xauth xvfb fonts-dejavu-core qt6-translations-l10n
    ansible-core openssh-client yamllint pycodestyle pylint python3-voluptuous
    krb5-kdc krb5-admin-server krb5-user python3-gssapi
    nftables iproute2
    chromium
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# shellcheck source=lib/apt.sh
source "$(dirname "$0")/lib/apt.sh"
echo "Installing: ${missing[*]}"
apt_install "${missing[@]}"
