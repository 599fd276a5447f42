#!/usr/bin/env bash
# A stream moved to another sink while it plays, as a desktop's sound settings move it: on a
# private sound server with two null sinks, the command plays three long tones and, inside the
# middle one, its stream is moved to the other sink; each sink's monitor is recorded. What the
# move cost is how much shorter the moved tone's two pieces are together than a whole tone.
#
# The server itself drops a little of what a stream holds as it moves, whatever the client. The
# control is paplay playing a file of the same tones, moved the same way inside the same tone in
# the same test: the command may lose at most what the control lost plus kAllowanceMs, and
# repeat no more than kAllowanceMs. Every other tone must be whole, the command exit 0 and write
# nothing. It plays through the output TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh),
# which the server's list of streams must show.
#
# Usage: sink_move_test.sh pulse|pipewire TONEBEEP SWEEP_ANALYSE
#   exits 77 (skipped) when PipeWire is asked for but not installed
set -euo pipefail
server=$1 program=$2 analyse=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_name
rig_server_or_skip "$server"

# Three tones of 1000 Hz, 1000 ms each, 200 ms apart; the move comes 1700 ms after the stream
# appears, in the middle tone's middle, so that the time the stream takes to sound (the first
# tone waits for the worker and the server) moves it by far less than half the tone.
readonly kToneMs=1000 kGapMs=200 kMoveAfterMs=1700
# The shortest piece of the moved tone on either sink: the move was inside the tone.
readonly kShortestPieceMs=100
# PulseAudio drops from a stream moved to a sink as much as that sink has rendered ahead, which
# is up to the latency its lowest-latency client asks for, depending on where in its cycle the
# move falls: the recorders ask for little. With them at 4 ms, 12 runs lost 0 to 3.0 ms with
# paplay and 0 to 4.0 ms with the command, on either output; at 20 ms, both lost up to 18 ms.
# PipeWire is left on the cycles the rig gives it (shorter ones drop out) and moves a stream
# between two of them: 8 runs lost -0.07 to 0.01 ms, on either output and with paplay.
readonly kPulseRecordMs=4
# How much more than the control the command may lose: on PulseAudio, where each move falls at
# its own point of the new sink's cycle, that sink's latency and a millisecond for the
# measurement (the analyser's edges); on PipeWire, the measurement alone.
case $server in
    pulse) readonly kAllowanceMs=$((kPulseRecordMs + 1)) ;;
    pipewire) readonly kAllowanceMs=1 ;;
esac
readonly kMovedTo=tonesweep_moved_to

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
# DIR: a server of its own with the two sinks, its playback streams listed in $work/streams.
rig_up() {
    "rig_${server}_start" "$1"
    rig_sink_add $kMovedTo
    rig_streams_start "$work/streams"
}
rig_up "$work/rig.1"
record_ms=$RIG_RECORD_LATENCY_MS
[ "$server" != pulse ] || record_ms=$kPulseRecordMs
# The control: the same tones with the same 5 ms raised-cosine edges, at the same level (half of
# full scale).
frames() { echo "$(($1 * RIG_RATE / 1000))s"; }
sox -n -r "$RIG_RATE" -c 1 -b 16 "$work/tones.wav" synth "$(frames $kToneMs)" sine 1000 vol 0.5 \
    fade h "$(frames 5)" "$(frames $kToneMs)" "$(frames 5)" pad 0 "$(frames $kGapMs)" repeat 2

# Plays NAME's COMMAND..., moves its stream inside the middle tone, and sets `lost` to what the
# moved tone lost, in ms: empty, with a FAIL line, where that could not be measured.
moved() {
    local name=$1 streams index i at status=0
    shift
    lost=
    streams=$(wc -l <"$work/streams")
    rig_record_start "$work/$name.first.wav" "$RIG_SINK" "$record_ms"
    rig_record_start "$work/$name.moved.wav" $kMovedTo "$record_ms"
    "$@" </dev/null >"$work/$name.out" 2>&1 &
    local pid=$!
    for ((i = 0; i < 500; i++)); do
        [ "$(wc -l <"$work/streams")" -le "$streams" ] || break
        sleep 0.01
    done
    at=${EPOCHREALTIME/./}
    index=$(sed -n "$((streams + 1))s/ .*//p" "$work/streams")
    if [ -n "$index" ]; then
        sleep "$(awk -v us="$((at + kMoveAfterMs * 1000 - ${EPOCHREALTIME/./}))" \
            'BEGIN { printf "%.3f", (us > 0 ? us / 1e6 : 0) }')"
        LC_ALL=C pactl move-sink-input "$index" $kMovedTo || echo "FAIL: $name: not moved"
    else
        echo "FAIL: $name: no stream appeared"
    fi
    wait "$pid" || status=$?
    sleep 0.05  # the recorders' latency: what was heard by the program's exit is recorded
    rig_record_stop
    [ "$status" -eq 0 ] || { echo "FAIL: $name: exit status $status"; return 0; }
    # The first sink holds the first tone and the moved tone's first piece; the other, its
    # second piece and the last tone.
    {
        "$analyse" --table "$work/$name.first.wav" | awk 'NR > 1 && $1 ~ /^[0-9]+$/'
        echo
        "$analyse" --table "$work/$name.moved.wav" | awk 'NR > 1 && $1 ~ /^[0-9]+$/'
    } | awk -v name="$name" -v whole_ms="$((kToneMs - 5))" -v shortest="$kShortestPieceMs" '
        function fail(why) { print "FAIL: " name ": " why; exit }
        BEGIN { sink = 0 }
        NF == 0 { sink = 1; next }
        { length_ms[sink, ++count[sink]] = $3 }
        END {
            if (count[0] != 2 || count[1] != 2)
                fail(count[0] + 0 " and " count[1] + 0 " tones on the two sinks, not 2 and 2: " \
                    "a piece of the moved tone lost, or the move not inside it")
            first = length_ms[0, 1]; last = length_ms[1, 2]
            before = length_ms[0, 2]; after = length_ms[1, 1]
            printf "%s: whole tones of %.2f and %.2f ms, the moved one %.2f + %.2f ms\n", name,
                first, last, before, after
            if (first - whole_ms > 2 || whole_ms - first > 2 || last - whole_ms > 2 ||
                whole_ms - last > 2)
                fail("a tone not moved is not whole (" whole_ms " ms)")
            if (before < shortest || after < shortest) fail("the move was not inside the tone")
            printf "lost=%.2f\n", (first + last) / 2 - before - after
        }' >"$work/$name.measured"
    grep -v '^lost=' "$work/$name.measured" || true
    lost=$(sed -n 's/^lost=//p' "$work/$name.measured")
}

# A run whose control strays (on PulseAudio, once in many runs, a tone of paplay's own 2.5 ms
# long) measures nothing. A server that strays once went on straying, the same 2.5 ms in each of
# three runs in a row, where a fresh one did not: the control is played again on a fresh server,
# at most three times.
for ((run = 1; run <= 3; run++)); do
    ((run == 1)) || { rig_stop; rig_up "$work/rig.$run"; }
    moved paplay paplay "$work/tones.wav"
    [ -z "$lost" ] || break
done
[ -n "$lost" ] || { echo "the control could not be measured in 3 runs: not judged"; exit 1; }
control=$lost
echo "paplay lost $control ms in the move"
fail=0
streams=$(wc -l <"$work/streams")
moved tonebeep "$program" "${sound_output_args[@]}" -f 1000 -l $kToneMs -r 3 -d $kGapMs
[ -n "$lost" ] || fail=1
[ ! -s "$work/tonebeep.out" ] || { echo "FAIL: tonebeep wrote:"; cat "$work/tonebeep.out"; fail=1; }
tail -n +$((streams + 1)) "$work/streams" >"$work/tonebeep.streams"
sound_output_check "$work/tonebeep.streams" || fail=1
if [ -n "$lost" ]; then
    echo "tonebeep lost $lost ms in the move"
    awk -v lost="$lost" -v control="$control" -v allowance="$kAllowanceMs" 'BEGIN {
        if (lost > control + allowance) {
            printf "FAIL: %.2f ms more than paplay lost, past the allowance of %d ms\n",
                lost - control, allowance
            exit 1
        }
        if (lost < -allowance) { printf "FAIL: %.2f ms of the tone heard twice\n", -lost; exit 1 }
    }' || fail=1
fi
exit "$fail"
