#!/usr/bin/env bash
# Builds the Windows package dist/Quillmark-3.1-win64.zip on Debian 12, from Debian's packages
# alone: mingw-w64 and Debian's source packages of Qt, QScintilla, OpenSSL and FreeTDS.
#
#   bash scripts/build-windows.sh              the window and the console executable, zipped
#   bash scripts/build-windows.sh --core-only  QtCore toolchain and the console executable only
#
# The toolchain is built once into ${QUILLMARK_WIN_CACHE:-/var/cache/quillmark-win}, one folder
# per component named after its source version and build recipe; later runs reuse it.
# QUILLMARK_WIN_JOBS (default 2) limits parallel compiles; every heavy step runs niced.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD

variant=full
case "${1:-}" in
    --core-only) variant=core ;;
    "") ;;
    *) echo "usage: $0 [--core-only]" >&2; exit 2 ;;
esac

cache=${QUILLMARK_WIN_CACHE:-/var/cache/quillmark-win}
jobs=${QUILLMARK_WIN_JOBS:-2}
heavy=(nice -n 15)
# Kept in the cache too: installed Qt packages remember the toolchain file by its path.
toolchain=$root/cmake/mingw-w64-x86_64.cmake
host=x86_64-w64-mingw32

# Source versions. Qt must be the host Qt tools' own version (moc, rcc and uic run on Linux).
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || echo 6.4.2+dfsg-10)
qsci_version=2.13.3+dfsg-3
openssl_version=3.0.17-1~deb12u2
# FreeTDS: the newest 1.5.x that Debian testing or unstable lists (set once the lists are read),
# the same as the Linux build's (scripts/build-freetds.sh).
freetds_version=""

log() { printf '== %s\n' "$*" >&2; }

install_packages() {
    local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
        dpkg-dev cmake ninja-build xz-utils zip perl make qt6-base-dev qt6-base-dev-tools
        qt6-translations-l10n)
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing ${missing[*]}"
    # shellcheck source=lib/apt.sh
    source "$root/scripts/lib/apt.sh"
    apt_install "${missing[@]}"
}

# A private apt state that only knows source lists, made from the machine's own deb lines.
apt_dir=$cache/apt
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir" -o Dir::Cache::pkgcache=
    -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)

# shellcheck source=lib/freetds-source.sh
source "$root/scripts/lib/freetds-source.sh"

# The lists are read again once a day: a FreeTDS version leaves unstable when a newer arrives.
prepare_apt() {
    local parts=$apt_dir/sources.list.d
    mkdir -p "$parts" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
    if [ ! -f "$parts/bookworm.sources" ]; then
        local lists=(/etc/apt/sources.list.d/*.sources)
        [ -e "${lists[0]}" ] || { echo "no deb822 apt sources found" >&2; exit 1; }
        sed -e 's/^Types: deb$/Types: deb-src/' "${lists[@]}" >"$parts/bookworm.sources"
    fi
    # The same archive's newer suites, for FreeTDS 1.5.
    refresh_source_lists "$parts/newer.sources"
}

# Unpacks a Debian source package (patches applied) into $2 and prints its folder.
fetch_source() {
    local package=$1 version=$2 into=$3
    mkdir -p "$into"
    (cd "$into" && apt-get "${apt_opts[@]}" source -qq "$package=$version" >&2)
    find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# The functions each component's recipe consists of, beyond its build_<name>.
declare -A recipe_parts=([qtcore]="build_qt qt_common_options" [qtfull]="build_qt qt_common_options"
    [openssl]="fetch_source" [freetds]="fetch_orig_tarball" [qscintilla]="fetch_source")

# Folder of a component: its name, source version and a hash of its recipe (with the compiler
# and toolchain file), so a changed version or recipe builds anew beside the old one.
stage_dir() {
    local name=$1 version=$2 recipe
    # shellcheck disable=SC2086
    recipe=$({ declare -f "build_$name" ${recipe_parts[$name]}; cat "$toolchain"
        [ "$name" = qscintilla ] && cat "$root/cmake/qscintilla/CMakeLists.txt"
        "$host-gcc-posix" -dumpversion; } | sha1sum | cut -c1-10)
    echo "$cache/$name-$version-$recipe"
}

# Runs build_<name> into its cache folder unless a finished one is there.
stage() {
    local name=$1 version=$2 dir
    dir=$(stage_dir "$name" "$version")
    if [ ! -f "$dir/.done" ]; then
        # An interrupted build of the same recipe goes on where it stopped.
        local work
        work=$cache/work/$(basename "$dir")
        log "building $name $version into $dir"
        mkdir -p "$dir" "$work"
        local started=$SECONDS status
        # A subshell with -e in force, its status checked here, so no failure goes unseen.
        set +e
        ("build_$name" "$dir" "$work") >&2
        status=$?
        set -e
        if [ "$status" -ne 0 ]; then
            log "building $name failed; its logs are in $work"
            exit 1
        fi
        rm -rf "$work"
        echo "$((SECONDS - started))" >"$dir/.seconds"
        touch "$dir/.done"
        log "$name built in $((SECONDS - started)) s"
    fi
    echo "$dir"
}

qt_common_options() {
    echo -DCMAKE_BUILD_TYPE=Release -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF \
        -DFEATURE_testlib=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
}

build_qt() { # $1 prefix, $2 work, $3 core|full
    if [ ! -f "$2/build/build.ninja" ]; then
        rm -rf "$2" && mkdir -p "$2"
        local src
        src=$(fetch_source qt6-base "$qt_version" "$2")
        local modules=(-DFEATURE_gui=OFF -DFEATURE_widgets=OFF)
        # Debian's repacked source has no wintab headers: no tablet events.
        [ "$3" = full ] && modules=(-DFEATURE_tabletevent=OFF)
        # shellcheck disable=SC2046
        "${heavy[@]}" cmake -G Ninja -S "$src" -B "$2/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_INSTALL_PREFIX="$1" $(qt_common_options) "${modules[@]}" >"$2/configure.log"
    fi
    "${heavy[@]}" cmake --build "$2/build" -j "$jobs" >>"$2/build.log"
    cmake --install "$2/build" >/dev/null
}
build_qtcore() { build_qt "$1" "$2" core; }
build_qtfull() { build_qt "$1" "$2" full; }

build_openssl() { # $1 prefix, $2 work
    rm -rf "$2" && mkdir -p "$2"
    local src
    src=$(fetch_source openssl "$openssl_version" "$2")
    # Static, so FreeTDS's DLL carries it and the package has no OpenSSL DLLs to match.
    (cd "$src" && "${heavy[@]}" ./Configure mingw64 no-shared no-module no-tests \
        --cross-compile-prefix="$host-" --prefix="$1" --libdir=lib >"$2/configure.log" &&
        "${heavy[@]}" make -j "$jobs" build_libs >"$2/build.log" 2>&1 &&
        make install_dev >/dev/null)
}

build_freetds() { # $1 prefix, $2 work; needs $openssl
    rm -rf "$2" && mkdir -p "$2"
    local src
    src=$(fetch_orig_tarball freetds "$freetds_version" "$2")
    (cd "$src" && "${heavy[@]}" ./configure --host="$host" --prefix="$1" \
        CC="$host-gcc-posix" --disable-shared --enable-static --disable-odbc --disable-apps \
        --disable-server --disable-pool --with-openssl="$openssl" \
        OPENSSL_CFLAGS="-I$openssl/include" \
        OPENSSL_LIBS="-L$openssl/lib -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32" \
        >"$2/configure.log" &&
        "${heavy[@]}" make -j "$jobs" >"$2/build.log" 2>&1 &&
        make install >/dev/null)
}

# libtool makes no DLL holding static OpenSSL archives, so the DLL is linked here, with the
# program: it exports FreeTDS's functions, not OpenSSL's, and its SSL_read calls go through the
# program's read hook.
link_client_library() { # $1 the DLL to make
    local hook=$build/tls_read_hook.o
    "$host-gcc-posix" -O2 -Wall -I"$openssl/include" -c -o "$hook" \
        "$root/cmake/freetds/tls_read_hook.c"
    "$host-gcc-posix" -shared -s -static-libgcc -o "$1" -Wl,--wrap=SSL_read \
        -Wl,--wrap=SSL_connect "$hook" \
        -Wl,--whole-archive "$freetds/lib/libsybdb.a" -Wl,--no-whole-archive \
        -Wl,--exclude-libs,libssl.a:libcrypto.a "$openssl/lib/libssl.a" \
        "$openssl/lib/libcrypto.a" -lws2_32 -lgdi32 -lcrypt32 -lsecur32
}

build_qscintilla() { # $1 prefix, $2 work; needs $qt
    rm -rf "$2" && mkdir -p "$2"
    local src
    src=$(fetch_source qscintilla2 "$qsci_version" "$2")
    QUILLMARK_WIN_PREFIX="$qt" "${heavy[@]}" cmake -G Ninja -S "$root/cmake/qscintilla" \
        -B "$2/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$1" -DCMAKE_PREFIX_PATH="$qt" -DQSCINTILLA_SOURCE="$src" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        >"$2/configure.log"
    "${heavy[@]}" cmake --build "$2/build" -j "$jobs" >"$2/build.log"
    cmake --install "$2/build" >/dev/null
}

# The program itself, never cached: tests and benchmarks off.
build_program() { # $1 ON|OFF for the window
    local prefixes="$qt;$freetds${qsci:+;$qsci}"
    QUILLMARK_WIN_PREFIX="$prefixes" "${heavy[@]}" cmake -G Ninja -S "$root" -B "$build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefixes" -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DSYBDB_INCLUDE_DIR="$freetds/include" -DQUILLMARK_WINDOW="$1" \
        -DQUILLMARK_TESTS=OFF -DQUILLMARK_BENCH=OFF >"$build/configure.log"
    "${heavy[@]}" cmake --build "$build" -j "$jobs" >"$build/build.log"
}

# Copies every DLL the files in the folder import, and theirs, from the toolchain.
copy_imported_dlls() {
    local folder=$1 file name found dir
    local search=("$qt/bin" "$freetds/bin" ${qsci:+"$qsci/bin"}
        /usr/lib/gcc/$host/12-posix /usr/$host/lib)
    local pending=("$folder"/*.exe "$folder"/*.dll "$folder"/*/*.dll)
    while [ ${#pending[@]} -gt 0 ]; do
        file=${pending[0]}
        pending=("${pending[@]:1}")
        [ -f "$file" ] || continue
        for name in $("$host-objdump" -p "$file" | awk '/DLL Name:/ { print $3 }'); do
            [ -f "$folder/$name" ] && continue
            found=""
            for dir in "${search[@]}"; do
                [ -f "$dir/$name" ] && found="$dir/$name" && break
            done
            [ -n "$found" ] || continue  # a system DLL
            cp "$found" "$folder/"
            pending+=("$folder/$name")
        done
    done
}

package() { # $1 zip name
    local dist=$root/dist name=Quillmark-3.1-win64
    local folder=$dist/$name
    rm -rf "$folder" "$dist/$1"
    mkdir -p "$folder"
    cp "$build"/bin/*.exe "$folder/"
    cp "$build/libsybdb-5.dll" "$folder/"
    if [ -f "$folder/quillmark.exe" ]; then
        mkdir -p "$folder/platforms" "$folder/styles"
        cp "$qt/plugins/platforms/qwindows.dll" "$folder/platforms/"
        cp "$qt"/plugins/styles/*.dll "$folder/styles/" 2>/dev/null || true
        # Qt's own texts in Portuguese (the dialogs' buttons), from Debian's packaged
        # translations of the same Qt version; the program loads them from translations/.
        mkdir -p "$folder/translations"
        cp /usr/share/qt6/translations/qtbase_pt_BR.qm "$folder/translations/"
    fi
    copy_imported_dlls "$folder"
    # The run-time DLLs come with their symbol tables, which no operator needs.
    find "$folder" -name '*.dll' -o -name '*.exe' | xargs "$host-strip" --strip-unneeded
    cp -r "$root/examples/demo" "$folder/demo"
    cp "$root/docs/windows-readme.txt" "$folder/README.txt"
    (cd "$dist" && rm -f "$1" && zip -qr "$1" "$name")
    log "made $dist/$1"
}

main() {
    install_packages
    mkdir -p "$cache"
    # One build at a time per cache: a second waits instead of clobbering the first's work.
    exec 9>"$cache/.lock"
    flock -n 9 || { log "waiting for another build using $cache"; flock 9; }
    local kept
    kept=$cache/toolchain-$(sha1sum <"$toolchain" | cut -c1-10).cmake
    [ -f "$kept" ] || cp "$toolchain" "$kept"
    toolchain=$kept
    prepare_apt
    freetds_version=$(newest_freetds_version)
    [ -n "$freetds_version" ] ||
        { echo "no FreeTDS 1.5 in the source index of Debian testing or unstable" >&2; exit 1; }
    log "FreeTDS $freetds_version (the newest 1.5.x of Debian testing or unstable)"
    local qt
    if [ "$variant" = core ]; then
        qt=$(stage qtcore "$qt_version")
    else
        qt=$(stage qtfull "$qt_version")
    fi
    openssl=$(stage openssl "$openssl_version")
    freetds=$(stage freetds "$freetds_version-$(basename "$openssl")")
    [ -f "$freetds/lib/libsybdb.a" ] || { echo "FreeTDS built no libsybdb.a" >&2; exit 1; }
    qsci=""
    [ "$variant" = full ] && qsci=$(stage qscintilla "$qsci_version-$(basename "$qt")")
    build=$root/build-windows-$variant
    mkdir -p "$build"
    link_client_library "$build/libsybdb-5.dll"
    if [ "$variant" = full ]; then
        build_program ON
        package Quillmark-3.1-win64.zip
    else
        build_program OFF
        package Quillmark-3.1-win64-cli.zip
    fi
}

main
