#!/usr/bin/env bash
# End to end: the real program plays into a private sound server (PulseAudio, or PipeWire with
# pipewire-pulse) with a null sink through ALSA's default device; the sink's monitor is recorded
# and the recording must hold the whole sweep.
# Usage: sweep_recording_test.sh TONESWEEP SWEEP_ANALYSE [pulse|pipewire]
#   exits 77 (skipped) when PipeWire is asked for but not installed
set -euo pipefail
program=$1 analyse=$2 server=${3:-pulse}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
case $server in
    pulse) ;;
    pipewire)
        for tool in pipewire wireplumber pipewire-pulse dbus-daemon; do
            command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
        done
        ;;
    *) echo "unknown server $server" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT

"rig_${server}_start" "$work/rig"
rig_record_start "$work/sweep.wav"

start_ns=$(date +%s%N)
status=0
"$program" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
elapsed_ms=$((($(date +%s%N) - start_ns) / 1000000))
sleep 0.6  # the last tone's tail reaches the recorder, through its latency
rig_record_stop

figures=$("$analyse" "$work/sweep.wav")
echo "wall_ms=$elapsed_ms $figures"
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; fail=1; }
[ ! -s "$work/stdout" ] || { echo "FAIL: wrote to stdout:"; head -c 300 "$work/stdout"; fail=1; }
[ ! -s "$work/stderr" ] || { echo "FAIL: wrote to stderr:"; head -c 300 "$work/stderr"; fail=1; }
"$analyse" --check "$work/sweep.wav" >/dev/null || { "$analyse" --table "$work/sweep.wav" | head -20; fail=1; }
# No stream of ours may be left on the server once the program has ended.
left=$(pactl list short sink-inputs | wc -l)
[ "$left" -eq 0 ] || { echo "FAIL: $left stream(s) left on the server"; fail=1; }
exit "$fail"
