#!/usr/bin/env bash
# scripts/run as a person runs it at their own desktop, all in one run: as a user without root
# rights, in German, from a checkout whose path has a space, with its temporary folder's path
# holding a space too, and naming its output folder relative to a current folder outside the
# checkout. ALSA's default leads to no server, so it records the sweep from a private one. The
# recording must land where the caller named it and hold the 100 tones with a PNG beside it, and
# nothing may be left: no process, no temporary folder, no output inside the checkout.
#
# As root it makes a user of its own for this (useradd) and removes it, with its processes and
# files, even when a check fails or it is interrupted; as any other user it runs as that user.
# Usage: own_machine_test.sh SWEEP_ANALYSE
#   (without a de_DE.UTF-8 locale, which scripts/test generates, it runs in C.UTF-8 and says so)
set -euo pipefail
analyse=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
language=de_DE.UTF-8
LC_ALL=C locale -a | grep -x 'de_DE.utf8' >/dev/null ||
    { language=C.UTF-8; echo "NOTE: no de_DE.UTF-8 locale here; run in $language"; }

work=$(mktemp -d /tmp/tonesweep-own-machine.XXXXXX)
user=
cleanup() {  # every step, whatever the one before did
    set +e
    if [ -n "$user" ] && id -u "$user" >/dev/null 2>&1; then
        local pids
        pids=$(ps -u "$user" -o pid= 2>/dev/null)
        # shellcheck disable=SC2086  # one argument per process id
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
        sleep 0.2
        find /tmp -maxdepth 1 -user "$user" -exec rm -rf {} + 2>/dev/null
        userdel "$user" || echo "could not remove the user $user"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

checkout="$work/my projects/tonesweep"
here="$work/somewhere else/here"  # the caller's current folder; output goes to ../out
mkdir -p "$checkout" "$here" "$work/tmp dir" "$work/home"
tar -C "$root" --exclude=./build --exclude=./out --exclude=./.git -cf - . | tar -C "$checkout" -xf -

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    user=tsw-own-$$
    useradd --home-dir "$work/home" --no-create-home --shell /bin/bash --user-group "$user"
    chown -R "$user:" "$work/my projects" "$work/somewhere else" "$work/tmp dir" "$work/home"
    chmod 755 "$work"
    as_user=(runuser -u "$user" --)
fi
uid=$("${as_user[@]}" id -u)

source "$root/scripts/lib/sound-rig.sh"
rig_no_server "$work"
start_ns=$(date +%s%N)
status=0
"${as_user[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" \
    LANG="$language" LC_ALL="$language" TMPDIR="$work/tmp dir" \
    ALSA_CONFIG_PATH="$ALSA_CONFIG_PATH" PULSE_SERVER="$PULSE_SERVER" \
    bash -c 'cd "$1" && exec "$2" ../out' run-as-user "$here" "$checkout/scripts/run" \
    </dev/null >"$work/log" 2>&1 || status=$?
echo "uid=$uid status=$status wall_ms=$((($(date +%s%N) - start_ns) / 1000000))"
cat "$work/log"

fail=0
[ "$uid" -ne 0 ] || { echo "FAIL: scripts/run ran as root"; fail=1; }
[ "$status" -eq 0 ] || { echo "FAIL: scripts/run exit status $status"; fail=1; }
grep -q '^No sound output here' "$work/log" || { echo "FAIL: no word about the missing output"; fail=1; }
out="$work/somewhere else/out"
"$analyse" --check "$out/tonesweep-sweep.wav" || { echo "FAIL: no sweep in $out"; fail=1; }
magic=$(head -c 8 "$out/tonesweep-sweep.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')
[ "$magic" = 89504e470d0a1a0a ] || { echo "FAIL: no PNG image in $out"; fail=1; }
grep -qF "Kept in $out:" "$work/log" || { echo "FAIL: the folder named is not $out"; fail=1; }
[ ! -e "$checkout/out" ] && [ ! -e "$here/out" ] ||
    { echo "FAIL: output went into the checkout or the current folder"; fail=1; }
left=$(find "$work/tmp dir" -mindepth 1 2>/dev/null)
[ -z "$left" ] || { echo "FAIL: left in the temporary folder: $left"; fail=1; }
sleep 0.5
if [ -n "$user" ]; then
    left=$(rig_running -u "$user")
else
    processes=$(rig_running -e)  # read whole first: a filter in its pipe would find itself
    left=$(awk -v dir="$work" 'index($0, dir)' <<<"$processes")
fi
[ -z "$left" ] || { echo "FAIL: processes left running: $left"; fail=1; }
if [ -n "$user" ]; then
    left=$(find /tmp -maxdepth 1 -user "$user" 2>/dev/null)
    [ -z "$left" ] || { echo "FAIL: left in /tmp: $left"; fail=1; }
fi
exit "$fail"
