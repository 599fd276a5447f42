# What the tests that install packages into this machine share (sourced).
#
#   installing_as_root     sets sudo=() or (sudo); exits 77 (skipped) where sudo would ask
#   installing_alone       one such test at a time on this machine, for as long as the caller runs
#   installing_none_of NAME...   fails unless none of these packages is installed
# The caller defines fail MESSAGE.

installing_as_root() {
    sudo=()
    [ "$(id -u)" -ne 0 ] || return 0
    sudo -n true 2>/dev/null || {
        echo "SKIP: this installs into the system: run it as root or with sudo's time stamp fresh"
        exit 77
    }
    sudo=(sudo)
}

installing_alone() {  # the lock goes with the caller's process
    local lock=/tmp/tonesweep-package-test.lock
    [ -e "$lock" ] || : >"$lock"
    exec 9<"$lock"
    flock -w 600 9 || fail "another package test has held $lock for 10 minutes"
}

installing_none_of() {
    local name status
    for name in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
        [ -z "$status" ] || [ "$status" = not-installed ] ||
            fail "a $name package is already here ($status); this test does not replace it." \
                "Remove it first: dpkg --purge $*"
    done
}
