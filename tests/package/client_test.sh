#!/usr/bin/env bash
# A real client of the library, built and run against the installed packages alone: the
# library's and the development package are installed with dpkg, the client is built with
# nothing but what they provide, and its two tones, played into a private PulseAudio, are
# recorded: both there, in tune, whole (the client has exited by then), and their onsets 200 ms
# apart within 1 ms. The packages are purged afterwards.
#
#   pkg_config     client.c:  cc $(pkg-config --cflags --libs tonebeep), as C99, warnings as errors
#   find_package   cmake_project/: find_package(tonebeep) and tonebeep::tonebeep, in C++
#   ctypes         client.py: python3 loading libtonebeep.so.1 with ctypes
#   python_package python_package.py: the Python package python3-tonebeep (installed with the
#                  library's package alone), its first tone through tonebeep.tone, its second
#                  through tonebeep.winsound.Beep, after checks of their errors that play
#                  nothing; then run again with no sound server, where both must raise the
#                  library's reason. Debian's own python3 runs it, the one the package is for.
#
# This installs into the real system: it refuses to start when a libtonebeep package or file is
# already there, waits for any other package test on this machine, and purges what it installed
# even when a check fails or it is interrupted.
#
# Usage: client_test.sh pkg_config|find_package|ctypes|python_package PACKAGES_DIR SWEEP_ANALYSE
#        (as root, or a user with sudo)
set -euo pipefail
client=$1 packages=$(realpath "$2") analyse=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$(cd "$(dirname "$0")" && pwd)/installing.sh"
installing_as_root
names=(libtonebeep1 libtonebeep-dev)
fail() { echo "FAIL: $*"; exit 1; }
case $client in
    pkg_config | find_package | ctypes) ;;
    python_package) names=(libtonebeep1 python3-tonebeep) ;;
    *) fail "unknown client $client" ;;
esac

installing_alone
installing_none_of "${names[@]}"
[ ! -e /usr/include/tonebeep ] || fail "/usr/include/tonebeep is already here, from outside any package"

work=$(mktemp -d)
installed=
cleanup() {
    rig_stop
    [ -z "$installed" ] || "${sudo[@]}" dpkg --purge "${names[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

debs=()
for name in "${names[@]}"; do
    deb=$(echo "$packages/${name}_"*.deb)
    [ -f "$deb" ] || fail "no ${name}_*.deb in $packages"
    debs+=("$deb")
done
installed=1
"${sudo[@]}" dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "dpkg -i ${debs[*]}"; }

# Built from a copy, away from this source tree, so that nothing of it can be found by accident.
cp -r "$here/clients" "$work/clients"
cd "$work/clients"
case $client in
    pkg_config)
        # shellcheck disable=SC2046 # pkg-config's output is meant to be split
        cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o client client.c \
            $(pkg-config --cflags --libs tonebeep) || fail "the C client does not build"
        run=(./client)
        ;;
    find_package)
        cmake -S cmake_project -B cmake_build >"$work/cmake.log" 2>&1 &&
            cmake --build cmake_build >>"$work/cmake.log" 2>&1 ||
            { cat "$work/cmake.log"; fail "the CMake client does not build"; }
        run=(cmake_build/client)
        ;;
    ctypes) run=(python3 client.py) ;;
    python_package)
        run=(/usr/bin/python3 python_package.py)
        # With no sound server: the library's reason, raised. In a world of its own, so that the
        # recording's server below is not disturbed.
        status=0
        (rig_no_server "$work/no-server" && timeout 30 "${run[@]}" --no-server) </dev/null \
            >"$work/out" 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "with no sound server, status $status: $(cat "$work/out")"
        ;;
esac

rig_pulse_start "$work/rig"
rig_record_start "$work/tones.wav"
status=0
"${run[@]}" </dev/null >"$work/out" 2>&1 || status=$?
sleep 0.05  # the recorder's own latency: what was heard by the client's exit is recorded then
rig_record_stop

[ "$status" -eq 0 ] || fail "the client exited with status $status: $(cat "$work/out")"
[ ! -s "$work/out" ] || fail "the client wrote: $(cat "$work/out")"
"$analyse" --table "$work/tones.wav" | awk 'NR > 1 && $1 ~ /^[0-9]+$/' >"$work/measured"
cat "$work/measured"
# tone onset length frequency: 880 Hz then 1320 Hz, each 145 ms between the half-level points of
# its fades, the second 200 ms after the first.
awk 'NR == 1 { first = $2 }
    { hz[NR] = $4; length_ms[NR] = $3; onset[NR] = $2 - first }
    END {
        if (NR != 2) { print "FAIL: " NR " tones, not 2"; exit 1 }
        bad = 0
        if (hz[1] < 879 || hz[1] > 881 || hz[2] < 1319 || hz[2] > 1321) {
            print "FAIL: pitches " hz[1] " and " hz[2] " Hz, not 880 and 1320"; bad = 1 }
        for (k = 1; k <= 2; k++) if (length_ms[k] < 143 || length_ms[k] > 147) {
            print "FAIL: tone " k " lasts " length_ms[k] " ms, not 145"; bad = 1 }
        if (onset[2] < 199 || onset[2] > 201) {
            print "FAIL: the second tone starts " onset[2] " ms after the first, not 200"; bad = 1 }
        exit bad
    }' "$work/measured" || exit 1
echo "$client: built against the installed packages, both tones heard 200 ms apart"
