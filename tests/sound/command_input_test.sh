#!/usr/bin/env bash
# The command reading standard input, heard: -s (a tone after each line) and -c (after each
# character) play into a private PulseAudio, fed through a pipe a piece at a time, and the sink's
# monitor is recorded. It plays through the output TONESWEEP_SOUND_OUTPUT names
# (tests/lib/sound_output.sh), which the server's list of streams must show.
#
# After each piece the feeder waits until the command has passed everything sent so far on to
# standard output, so a command that held its output back in a buffer fails here. What it passed
# on must be the input byte for byte, it must exit 0 at the end of the input, and the recording
# must hold one tone per line or character, in tune and whole, each heard as far after the one
# before as its line or character came after the one before (within 10 ms: the wake-ups of the
# feeder and of the command), since the library places a tone by the time spent between calls.
# The first tone is heard as soon as the device allows, after the worker's start and the stream's
# opening, so intervals count from the second tone on.
#
# Cases: "lines" (-s: lines with blanks, an empty one, one that comes in two pieces, a last one
# without a newline that sounds at the end of the input) and "characters" (-c: a UTF-8 character
# whose two bytes come apart sounds once).
#
# Usage: command_input_test.sh --list
#          the cases, one a line, each with the outputs it plays through: `each` of
#          tests/lib/sound_output.sh's, or `alsa_plugin` alone
#        command_input_test.sh lines|characters TONEBEEP SWEEP_ANALYSE
set -euo pipefail
if [ "${1:-}" = --list ]; then
    printf '%s\n' 'lines each' 'characters each'
    exit 0
fi
case_name=$1 program=$2 analyse=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_name

# Each piece: "T" where it completes a line or character (a tone is due from it) or "-", then
# the piece as printf's format. "EOF" is the end of the input, which sounds the unended line.
case $case_name in
    lines)
        options=(-s -f 1000 -l 100) hz=1000 length=100
        pieces=('T first line\n' 'T   with blanks, and tabs\t \n' 'T \n' '- \303\274nic' 'T ode\n'
            '- last, unended' 'T EOF')
        ;;
    characters)
        options=(-c -f 1500 -l 60) hz=1500 length=60
        pieces=('T a' '- \303' 'T \251' 'T \n' 'T !')
        ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
options+=("${sound_output_args[@]}")

work=$(mktemp -d)
command_pid=
cleanup() {
    [ -z "$command_pid" ] || kill "$command_pid" 2>/dev/null || true
    rig_stop
    rm -rf "$work"
}
trap cleanup EXIT
rig_pulse_start "$work/rig"
rig_streams_start "$work/streams"
rig_record_start "$work/tones.wav"
mkfifo "$work/input"
: >"$work/sent"
echo "tonebeep ${options[*]}"
"$program" "${options[@]}" <"$work/input" >"$work/stdout" 2>"$work/stderr" &
command_pid=$!
exec 7>"$work/input"

fail=0
: >"$work/due"  # when each tone was due: its piece written, in microseconds
now_us() { echo "${EPOCHREALTIME/./}"; }
for piece in "${pieces[@]}"; do
    due=${piece%% *} text=${piece#* }
    if [ "$text" = EOF ]; then
        now_us >>"$work/due"
        exec 7>&-
        break
    fi
    [ "$due" = - ] || now_us >>"$work/due"
    # shellcheck disable=SC2059 # the piece is a format
    printf "$text" >&7
    # shellcheck disable=SC2059
    printf "$text" >>"$work/sent"
    for ((i = 0; i < 300; i++)); do
        cmp -s "$work/sent" "$work/stdout" && break
        sleep 0.01
    done
    cmp -s "$work/sent" "$work/stdout" ||
        { echo "FAIL: '$text' was not passed on within 3 s: held in a buffer"; fail=1; }
    sleep 0.3
done
exec 7>&-
status=0
wait "$command_pid" || status=$?
command_pid=
# The recorder's own latency (20 ms) and a little more: the sound heard by the time the command
# has exited is in the recording then.
sleep 0.05
rig_record_stop

[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; fail=1; }
[ ! -s "$work/stderr" ] || { echo "FAIL: wrote to standard error:"; cat "$work/stderr"; fail=1; }
sound_output_check "$work/streams" || fail=1
cmp -s "$work/sent" "$work/stdout" || {
    echo "FAIL: standard output is not the input:"; od -c "$work/stdout"; echo "not"
    od -c "$work/sent"; fail=1
}
"$analyse" --table "$work/tones.wav" | awk 'NR > 1 && $1 ~ /^[0-9]+$/' >"$work/measured"
# Each tone against the time its piece came: pitch within 1 Hz, length within 2 ms of a whole
# tone's (the analyser measures between the half-levels of the 5 ms fades: 5 ms short), and the
# interval from the tone before within 10 ms of the interval between their pieces.
paste -d ' ' "$work/due" <(awk '{ print $2, $3, $4 }' "$work/measured") |
    awk -v hz="$hz" -v whole="$((length - 5))" '
    BEGIN { print "tone  due_interval_ms  heard_interval_ms  hz  length_ms" }
    NF < 4 { print "FAIL: tone " NR - 1 ": " (NF < 2 ? "missing" : "not expected"); bad = 1; next }
    {
        due_interval = NR == 1 ? 0 : ($1 - due) / 1000; due = $1
        heard_interval = NR == 1 ? 0 : $2 - onset; onset = $2
        printf "%4d %16.1f %18.1f %7.1f %10.1f\n", NR - 1, due_interval, heard_interval, $4, $3
        if (NR > 2 && (heard_interval - due_interval > 10 || due_interval - heard_interval > 10)) {
            print "FAIL: heard " heard_interval " ms after the tone before, not " due_interval
            bad = 1
        }
        if ($4 - hz > 1 || hz - $4 > 1) { print "FAIL: pitch " $4 " Hz, not " hz; bad = 1 }
        if ($3 - whole > 2 || whole - $3 > 2) { print "FAIL: length " $3 " ms, not " whole; bad = 1 }
    }
    END { exit bad }' || fail=1
exit "$fail"
