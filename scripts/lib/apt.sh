# Sourced by the scripts that install Debian packages. After boot a desktop's automatic updates
# hold apt's locks for minutes: every apt-get call here waits for them instead of failing at once,
# and says so in one line when a wait starts.
#   QUILLMARK_APT_LOCK_WAIT  seconds to wait for a lock (default 600)

apt_lock_wait=${QUILLMARK_APT_LOCK_WAIT:-600}
# Seconds between two tries of apt-get update while the package lists are locked.
apt_lock_retry=5

apt_sudo() {
    if [ "$(id -u)" -ne 0 ]; then
        sudo "$@"
    else
        "$@"
    fi
}

# The line said once when a wait for another package manager starts.
apt_waiting() {
    echo "apt: another package manager holds apt's lock ($1); waiting for it to finish," \
        "at most $apt_lock_wait seconds (QUILLMARK_APT_LOCK_WAIT)..." >&2
}

# The lock and its holder as apt's "Could not get lock" line names them ("/var/lib/dpkg/lock,
# process 812 (unattended-upgr)"), or nothing when the failure was another one.
apt_locked_file() {
    sed -n -e 's/^E: Could not get lock \([^ ]*\)\. It is held by process \(.*\)$/\1, process \2/p;t found' \
        -e 's/^E: Could not get lock \([^ ]*\)$/\1/p;t found' -e 'b' -e ':found' -e 'q' <<<"$1"
}

# apt-get update waits for no lock of its own (DPkg::Lock::Timeout covers dpkg's only), so it is
# tried again while another process holds the package lists. apt's own lock lines are shown only
# when the wait runs out.
apt_update() {
    local deadline=$((SECONDS + apt_lock_wait)) out status locked waited=""
    while :; do
        status=0
        out=$(apt_sudo apt-get -o "DPkg::Lock::Timeout=$apt_lock_wait" update -qq 2>&1) || status=$?
        locked=$(apt_locked_file "$out")
        if [ "$status" -eq 0 ] || [ -z "$locked" ]; then
            [ -n "$out" ] && printf '%s\n' "$out" >&2
            return "$status"
        fi
        # Said before the deadline is looked at: a wait that runs out at once was still one.
        if [ -z "$waited" ]; then
            apt_waiting "$locked"
            waited=1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            printf '%s\n' "$out" >&2
            return "$status"
        fi
        sleep "$apt_lock_retry"
    done
}

# Installs the named packages (their lists updated first). A first try that does not wait tells
# whether dpkg's lock is held; only then is the wait announced, and apt-get waits for the lock.
apt_install() {
    apt_update || return
    local errors status=0 locked
    errors=$(mktemp)
    apt_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=0" \
        install -y -qq --no-install-recommends "$@" 2>"$errors" || status=$?
    locked=$(apt_locked_file "$(cat "$errors")")
    if [ "$status" -eq 0 ] || [ -z "$locked" ]; then
        cat "$errors" >&2
        rm -f "$errors"
        return "$status"
    fi
    rm -f "$errors"
    apt_waiting "$locked"
    apt_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$apt_lock_wait" \
        install -y -qq --no-install-recommends "$@"
}
