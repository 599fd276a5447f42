# shellcheck shell=bash
# What both card tests' scripts (card_test.sh, speaker_test.sh) do alike on the host: take their
# row and arguments, and say how the guest's case went. Sources the table harness
# (tests/lib/rows.sh) and the VM rig (scripts/lib/vm-rig.sh).
#
# Usage (sourced):
#   card_row_select TABLE COUNT USAGE "$@"
#                     rows_select TABLE "$@" (--list, or the row named in `row`), then exits 2
#                     with "usage: USAGE" unless "$@" is COUNT arguments
#   card_guest_said SHARE STATUS STARTED_S
#                     after vm_rig_run SHARE ... (STATUS its status, STARTED_S the $SECONDS it
#                     began at): where the case failed, says so with the ends of its log and the
#                     console's, and returns 1; else says how long it took and prints its log
_card_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/../lib/rows.sh
source "$_card_lib_dir/../lib/rows.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/vm-rig.sh
source "$_card_lib_dir/../../scripts/lib/vm-rig.sh"

card_row_select() {
    local count=$2 usage=$3
    rows_select "$1" "${@:4}"
    shift 3
    [ $# -eq "$count" ] || { echo "usage: $usage" >&2; exit 2; }
}

card_guest_said() {
    local share=$1 status=$2 started_s=$3
    if [ "$status" -ne 0 ]; then
        echo "FAIL: the guest's case failed (status $(cat "$share/case.status" 2>/dev/null || echo none))"
        sed 's/^/  guest: /' "$share/case.log" 2>/dev/null | tail -20 || true
        tail -5 "$share/console.log" | sed 's/^/  console: /'
        return 1
    fi
    echo "booted and played in $((SECONDS - started_s)) s"
    sed 's/^/guest: /' "$share/case.log"
}
