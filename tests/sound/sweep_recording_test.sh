#!/usr/bin/env bash
# End to end: the real program plays into a private sound server (PulseAudio, or PipeWire with
# pipewire-pulse) with a null sink through ALSA's default device; the sink's monitor is recorded
# and the recording must hold the whole sweep. ALSA's default leads to the output
# TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh), which the server's list of streams
# must show.
# Usage: sweep_recording_test.sh TONESWEEP SWEEP_ANALYSE [pulse|pipewire [STEPS]]
#   exits 77 (skipped) when PipeWire is asked for but not installed
#   STEPS: TONESWEEP is the timed sweep (tests/fixtures/timed_sweep.cpp), run for the first STEPS
#   steps only; the recording must hold those tones, each on the sweep's grid. For emulated
#   builds, where the service is the same and a minute of sound would prove no more.
set -euo pipefail
program=$1 analyse=$2 server=${3:-pulse} steps=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_default
rig_server_or_skip "$server"

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT

"rig_${server}_start" "$work/rig"
rig_streams_start "$work/streams"
rig_record_start "$work/sweep.wav"

start_ns=$(date +%s%N)
status=0
if [ -n "$steps" ]; then
    "$program" - "$steps" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
else
    "$program" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
fi
elapsed_ms=$((($(date +%s%N) - start_ns) / 1000000))
sleep 0.6  # the last tone's tail reaches the recorder, through its latency
rig_record_stop

fail=0
if [ -n "$steps" ]; then
    figures=$("$analyse" --grid "$work/sweep.wav") || fail=1
    tones=$("$analyse" "$work/sweep.wav" | sed -n 's/.*\btones=\([0-9]*\).*/\1/p')
    echo "wall_ms=$elapsed_ms tones=$tones $figures"
    [ "$tones" = "$steps" ] || { echo "FAIL: $tones tones recorded, not $steps"; fail=1; }
else
    figures=$("$analyse" "$work/sweep.wav")
    echo "wall_ms=$elapsed_ms $figures"
    "$analyse" --check "$work/sweep.wav" >/dev/null ||
        { "$analyse" --table "$work/sweep.wav"; fail=1; }
fi
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; fail=1; }
[ ! -s "$work/stdout" ] || { echo "FAIL: wrote to stdout:"; head -c 300 "$work/stdout"; fail=1; }
[ ! -s "$work/stderr" ] || { echo "FAIL: wrote to stderr:"; head -c 300 "$work/stderr"; fail=1; }
sound_output_check "$work/streams" || fail=1
# No stream of ours may be left on the server once the program has ended.
left=$(pactl list short sink-inputs | wc -l)
[ "$left" -eq 0 ] || { echo "FAIL: $left stream(s) left on the server"; fail=1; }
exit "$fail"
