#!/usr/bin/env bash
# Where and how loud the command plays, heard from a private PulseAudio's sink monitor.
#
#   named_output  ALSA's default leads to a sound server that is not there, and an output of
#                 another name to the private one: `tonebeep -e NAME` must be heard, in tune and
#                 whole, while `tonebeep` alone, and with -e naming an input device path, must
#                 fail as on no server (status 1) and be heard not at all.
#   volume        `tonebeep` and then `tonebeep --volume 50`, each recorded: the first at half
#                 of full scale (the usual level, within 2%), the second at half of that.
#
# volume plays through the output TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh);
# named_output through ALSA's plugin, as every named output does. The server's list of streams
# must show it.
#
# Usage: command_output_test.sh --list
#          the cases, one a line, each with the outputs it plays through: `each` of
#          tests/lib/sound_output.sh's, or `alsa_plugin` alone
#        command_output_test.sh named_output|volume TONEBEEP SWEEP_ANALYSE
set -euo pipefail
if [ "${1:-}" = --list ]; then
    printf '%s\n' 'volume each' 'named_output alsa_plugin'
    exit 0
fi
case_name=$1 program=$2 analyse=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
case $case_name in
    named_output) TONESWEEP_SOUND_OUTPUT=alsa_plugin ;;
    volume) ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
sound_output_select by_name

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
rig_pulse_start "$work/rig"
rig_streams_start "$work/streams"
fail=0
command_env=()
# Records what the command plays with ARGS into FILE; it must exit with STATUS, and write nothing
# but, when that is 1, one line saying why.
record() {
    local file=$1 want=$2 status=0
    shift 2
    rig_record_start "$file"
    echo "tonebeep $*"
    env "${command_env[@]}" "$program" "$@" </dev/null >"$work/out" 2>&1 || status=$?
    sleep 0.05  # the recorder's own latency: what was heard by the command's exit is recorded
    rig_record_stop
    [ "$status" -eq "$want" ] || { echo "FAIL: tonebeep $*: exit status $status"; fail=1; }
    [ "$(wc -l <"$work/out")" -eq "$want" ] ||
        { echo "FAIL: tonebeep $* wrote: $(cat "$work/out")"; fail=1; }
}
tones() { "$analyse" --table "$1" | awk 'NR > 1 && $1 ~ /^[0-9]+$/'; }
# The largest sample of a recording, as a fraction of full scale.
peak() { sox "$1" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }'; }

if [ "$case_name" = named_output ]; then
    # The server that plays is named by the output alone; the command's own PULSE_SERVER, which
    # ALSA's default follows, leads nowhere.
    printf 'pcm.tonesweep_named { type pulse; server "%s" }\n' "$PULSE_SERVER" >"$work/named.conf"
    export ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH:$work/named.conf
    command_env=(PULSE_SERVER=unix:$work/no-server)
    record "$work/named.wav" 0 -e tonesweep_named -f 1000 -l 150
    tones "$work/named.wav" >"$work/named"
    cat "$work/named"
    awk 'END { exit !(NR == 1 && $4 > 999 && $4 < 1001 && $3 > 143 && $3 < 147) }' \
        "$work/named" || { echo "FAIL: -e tonesweep_named: not one 1000 Hz tone of 150 ms"; fail=1; }
    record "$work/default.wav" 1 -f 1000 -l 150
    record "$work/device_path.wav" 1 -e /dev/input/by-path/platform-pcspkr-event-spk -f 1000 -l 150
    for heard in default device_path; do
        [ "$(peak "$work/$heard.wav")" = 0.000000 ] ||
            { echo "FAIL: the $heard run was heard"; fail=1; }
    done
    sound_output_check "$work/streams" || fail=1
    exit "$fail"
fi

record "$work/usual.wav" 0 "${sound_output_args[@]}" -f 1000 -l 200
record "$work/half.wav" 0 "${sound_output_args[@]}" --volume 50 -f 1000 -l 200
sound_output_check "$work/streams" || fail=1
usual=$(peak "$work/usual.wav") half=$(peak "$work/half.wav")
echo "peaks: usual $usual, --volume 50 $half (of full scale)"
awk -v usual="$usual" -v half="$half" 'BEGIN {
    if (usual < 0.49 || usual > 0.51) { print "FAIL: the usual level is " usual ", not 0.5"; bad = 1 }
    if (half < 0.245 || half > 0.255) { print "FAIL: --volume 50 is " half ", not 0.25"; bad = 1 }
    exit bad }' || fail=1
exit "$fail"
