#!/usr/bin/env bash
# The command as a script runs it, heard: it plays into a private PulseAudio, the sink's monitor
# is recorded, and every tone must be there with its pitch and length, each onset within 1 ms of
# where the options put it (counted from the first onset, on the recording's own clock), and the
# last tone heard whole by the time the command has exited. It plays through the output
# TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh), which the server's list of streams
# must show.
#
# Cases: "repeats" (-f 1000 -l 100 -r 10 -d 100) and "sequence" (20 tones over ten -n groups,
# with -r, -d and -D, the last of -d and -D counting).
#
# Usage: command_recording_test.sh --list
#          the cases, one a line, each with the outputs it plays through: `each` of
#          tests/lib/sound_output.sh's, or `alsa_plugin` alone
#        command_recording_test.sh repeats|sequence TONEBEEP SWEEP_ANALYSE
set -euo pipefail
if [ "${1:-}" = --list ]; then
    printf '%s\n' 'repeats each' 'sequence each'
    exit 0
fi
case_name=$1 program=$2 analyse=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_name

# One tone group a line: frequency, length, repeats, delay, after (D: after every repeat, the
# last included; d: only between repeats), and "overridden" where the other of -d and -D comes
# first, to be overridden. The last group's -d leaves no pause after the run.
case $case_name in
    repeats) groups='1000 100 10 100 d' ;;
    sequence)
        groups='440 100 1 50 D
523.25 60 3 30 D
659.25 150 1 100 D
784 50 4 25 D
880 200 1 70 D
987.77 90 2 60 D
1174.66 120 1 35 D
1318.51 75 1 40 D overridden
1567.98 110 1 80 D
1760 50 5 40 d overridden' ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

# The command's arguments and the schedule they mean: one "onset_ms frequency_hz length_ms" line
# per tone.
args=("${sound_output_args[@]}") schedule='' at=0
while read -r hz length repeats delay after overridden; do
    [ -z "$schedule" ] || args+=(-n)
    args+=(-f "$hz" -l "$length" -r "$repeats")
    [ -z "$overridden" ] || args+=("$([ "$after" = D ] && echo -d || echo -D)" 999)
    args+=("-$after" "$delay")
    rounded=$(printf '%.0f' "$hz")
    for ((k = 1; k <= repeats; k++)); do
        schedule+="$at $rounded $length"$'\n'
        at=$((at + length))
        [ "$after" = d ] && [ "$k" -eq "$repeats" ] || at=$((at + delay))
    done
done <<<"$groups"

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
rig_pulse_start "$work/rig"
rig_streams_start "$work/streams"
rig_record_start "$work/tones.wav"
echo "tonebeep ${args[*]}"
status=0
"$program" "${args[@]}" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
# The recorder's own latency (20 ms) and a little more: the sound heard by the time the command
# has exited is in the recording then.
sleep 0.05
rig_record_stop

"$analyse" --table "$work/tones.wav" | awk 'NR > 1 && $1 ~ /^[0-9]+$/' >"$work/measured"
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; fail=1; }
[ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] ||
    { echo "FAIL: wrote:"; cat "$work/stdout" "$work/stderr"; fail=1; }
sound_output_check "$work/streams" || fail=1
# Onsets from the first, against the schedule: pitch within 1 Hz, onset within 1 ms, length
# within 2 ms of a whole tone's (the analyser measures between the half-level points of the 5 ms
# fades, so a tone measures 5 ms short of its length).
paste -d ' ' <(printf '%s' "$schedule") <(awk '{ print $2, $3, $4 }' "$work/measured") | awk '
    BEGIN { print "tone  expected_ms  onset_ms  deviation_ms  interval_ms  hz  length_ms" }
    NF < 6 { print "FAIL: tone " NR - 1 ": " (NF < 4 ? "missing" : "not expected"); bad = 1; next }
    {
        if (NR == 1) first = $4
        onset = $4 - first; deviation = onset - $1
        interval = NR == 1 ? 0 : $4 - previous; previous = $4
        printf "%4d %12d %9.1f %13.1f %12.1f %7.1f %10.1f\n", NR - 1, $1, onset, deviation,
            interval, $6, $5
        if (deviation > 1 || deviation < -1) { print "FAIL: onset off by more than 1 ms"; bad = 1 }
        if ($6 - $2 > 1 || $2 - $6 > 1) { print "FAIL: pitch " $6 " Hz, not " $2; bad = 1 }
        whole = $3 - 5
        if ($5 - whole > 2 || whole - $5 > 2) { print "FAIL: length " $5 " ms, not " whole; bad = 1 }
    }
    END { exit bad }' || fail=1
exit "$fail"
