# What both guests' scripts (guest.sh, speaker_guest.sh) use, in busybox sh. The host copies it
# to the share beside them; they source it from there.
#
# Usage: . /mnt/guest_lib.sh

bounded() {  # SECONDS WHAT COMMAND...: until COMMAND succeeds, at most SECONDS
    limit=$(($1 * 10)) what=$2
    shift 2
    until "$@" >/dev/null 2>&1; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || { echo "gave up waiting for $what"; return 1; }
        sleep 0.1
    done
}
