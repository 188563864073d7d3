# Sourced by the scripts that build FreeTDS from Debian's source package (the Linux and the
# Windows builds use the same version). Expects apt_opts: apt-get options naming a private apt
# state whose source lists hold Debian's testing and unstable suites.
#
# Stable suites carry FreeTDS 1.3; the newest 1.5.x comes from testing or unstable, where a
# version stays only until a newer one arrives, and whose packaging files may already be gone
# from the archive while the upstream tarball is still served.

# The newest FreeTDS 1.5.x version the source indexes list; empty when none does.
newest_freetds_version() {
    local best="" v
    for v in $(apt-cache "${apt_opts[@]}" showsrc freetds 2>/dev/null |
        awk '/^Version: 1\.5\./ { print $2 }'); do
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
            best=$v
        fi
    done
    echo "$best"
}

# Fetches only the upstream tarball (for a package whose packaging files the archive lacks) and
# checks it against the Sources index's SHA-256 before unpacking it into $3.
fetch_orig_tarball() {
    local package=$1 version=$2 into=$3
    mkdir -p "$into"
    (cd "$into" && apt-get "${apt_opts[@]}" source -qq --download-only "$package=$version" >&2) || true
    local tarball
    tarball=$(find "$into" -maxdepth 1 -name "${package}_*.orig.tar.*" | head -n 1)
    [ -n "$tarball" ] || { echo "source of $package $version could not be fetched" >&2; exit 1; }
    local want
    want=$(apt-cache "${apt_opts[@]}" showsrc "$package" |
        awk -v f="$(basename "$tarball")" '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 }
                                           s && $3 == f { print $1; exit }')
    [ -n "$want" ] || { echo "no checksum of $(basename "$tarball") in the index" >&2; exit 1; }
    echo "$want  $tarball" | sha256sum -c --quiet >&2
    tar -xf "$tarball" -C "$into"
    find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# Writes the deb-src entries of the machine's archive for the suites named (the machine's own
# deb822 lists give the address and the key) into $1, as one file per suite set.
write_newer_sources() {
    local into=$1
    shift
    local lists=(/etc/apt/sources.list.d/*.sources)
    [ -e "${lists[0]}" ] || { echo "no deb822 apt sources found" >&2; exit 1; }
    # The first entry of the main archive (the one holding a "Suites: <codename>" without a
    # suffix), its type and suites replaced.
    awk -v suites="$*" 'BEGIN { RS = ""; ORS = "\n\n" }
         /Suites: [a-z]+( |\n|$)/ && !done {
             sub(/Types: [^\n]*/, "Types: deb-src"); sub(/Suites: [^\n]*/, "Suites: " suites)
             print; done = 1 }' "${lists[@]}" >"$into"
    [ -s "$into" ] || { echo "no Debian archive entry in the apt sources" >&2; exit 1; }
}

# Writes the testing and unstable source list to $1 and refreshes the private apt state's lists
# (apt_dir, apt_opts) when that list changed or a day has passed: a version leaves unstable when
# a newer one arrives. Lists that cannot be refreshed are used as they are, when there are any.
refresh_source_lists() {
    local sources=$1
    write_newer_sources "$sources.new" testing sid
    if ! cmp -s "$sources.new" "$sources"; then
        mv "$sources.new" "$sources"
        rm -f "$apt_dir/ready"
    fi
    rm -f "$sources.new"
    if [ -f "$apt_dir/ready" ] && [ -z "$(find "$apt_dir/ready" -mmin +1440)" ]; then
        return
    fi
    if apt-get "${apt_opts[@]}" update -qq; then
        touch "$apt_dir/ready"
    elif [ -f "$apt_dir/ready" ]; then
        log "the source lists could not be refreshed; using those of $(date -r "$apt_dir/ready")"
    else
        exit 1
    fi
}
