#!/usr/bin/env bash
# Builds the FreeTDS client library the Linux program ships beside itself (libsybdb.so.5, with
# GnuTLS and Kerberos as Debian builds it), from the newest FreeTDS 1.5.x that Debian's testing
# or unstable suite lists, checked against the index's SHA-256. Debian 12's own libsybdb5 is
# FreeTDS 1.3, which cannot do strict encryption (TDS 8.0).
#
#   bash scripts/build-freetds.sh     prints the folder holding lib/libsybdb.so.5 and include/
#
# Built once per version and recipe into ${QUILLMARK_CACHE:-/var/cache/quillmark}; the folder
# freetds-linux there points to the last one built, which the CMake build ships by default.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD

cache=${QUILLMARK_CACHE:-/var/cache/quillmark}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillmark
    mkdir -p "$cache"
fi
jobs=${QUILLMARK_JOBS:-4}

log() { printf '== %s\n' "$*" >&2; }

apt_dir=$cache/apt
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir" -o Dir::Cache::pkgcache=
    -o Dir::Cache::srcpkgcache=)
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

# shellcheck source=lib/freetds-source.sh
source "$root/scripts/lib/freetds-source.sh"

prepare_apt() {
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
    refresh_source_lists "$apt_dir/sources.list.d/newer.sources"
}

build_freetds_linux() { # $1 prefix, $2 work, $3 version
    rm -rf "$2" && mkdir -p "$2"
    local src
    src=$(fetch_orig_tarball freetds "$3" "$2")
    # Debian's own options, without fortification: a fortified build may read its socket
    # through __recv_chk, past the recv the program exports to follow plain replies.
    (cd "$src" && nice ./configure --prefix="$1" --sysconfdir=/etc/freetds --with-gnutls \
        --enable-krb5 --disable-odbc --disable-apps --disable-server --disable-pool \
        --enable-shared --disable-static CFLAGS="-O2 -g -Wall -DDBLIB_UNIMPLEMENTED=1" \
        >"$2/configure.log" &&
        nice make -j "$jobs" >"$2/build.log" 2>&1 &&
        make install >/dev/null)
    check_library "$1/lib/libsybdb.so.5"
}

# What the program relies on: GnuTLS (its taps), TDS 8.0's ALPN, the recv seam, tdsdbopen.
check_library() {
    local lib=$1 imports
    [ -f "$lib" ] || { echo "FreeTDS built no $lib" >&2; return 1; }
    imports=$(nm -D --undefined-only "$lib")
    local need
    for need in gnutls_record_recv gnutls_handshake gnutls_alpn_set_protocols recv; do
        grep -qw "$need" <<<"$imports" || { echo "$lib does not call $need" >&2; return 1; }
    done
    if grep -qw __recv_chk <<<"$imports"; then
        echo "$lib reads through __recv_chk" >&2
        return 1
    fi
    nm -D --defined-only "$lib" | grep -qw tdsdbopen ||
        { echo "$lib does not export tdsdbopen" >&2; return 1; }
}

main() {
    exec 9>"$cache/.freetds-lock"
    flock -n 9 || { log "waiting for another FreeTDS build in $cache"; flock 9; }
    prepare_apt
    local version
    version=$(newest_freetds_version)
    [ -n "$version" ] ||
        { echo "no FreeTDS 1.5 in the source index of Debian testing or unstable" >&2; exit 1; }
    local recipe dir work
    recipe=$({ declare -f build_freetds_linux check_library fetch_orig_tarball
        gcc -dumpversion; } | sha1sum | cut -c1-10)
    dir=$cache/freetds-$version-$recipe
    if [ ! -f "$dir/.done" ]; then
        work=$cache/work/$(basename "$dir")
        log "building FreeTDS $version into $dir"
        rm -rf "$dir" && mkdir -p "$dir"
        # A subshell with -e in force, its status checked here, so no failure goes unseen.
        local status
        set +e
        (build_freetds_linux "$dir" "$work" "$version") >&2
        status=$?
        set -e
        if [ "$status" -ne 0 ]; then
            log "building FreeTDS failed; its logs are in $work"
            exit 1
        fi
        rm -rf "$work"
        echo "$version" >"$dir/.version"
        touch "$dir/.done"
    fi
    ln -sfn "$(basename "$dir")" "$cache/freetds-linux"
    log "FreeTDS $version ($dir)"
    echo "$dir"
}

main
