#!/usr/bin/env bash
# The sound rig as it is started on a desktop in another language, from a folder whose path has a
# space: for each server it must start, settle its recorder (read from pactl, whose words are
# translated in German), play a few tones on it (ALSA's default leads there), and stop
# leaving no process and no folder behind.
# Usage: rig_locale_paths_test.sh TIMED_SWEEP SWEEP_ANALYSE
#   exits 77 (skipped) when the de_DE.UTF-8 locale is not there (scripts/test generates it)
set -euo pipefail
timed=$1 analyse=$2
rig=$(cd "$(dirname "$0")/../../scripts/lib" && pwd)/sound-rig.sh
LC_ALL=C locale -a | grep -x 'de_DE.utf8' >/dev/null || { echo "SKIP: no de_DE.UTF-8 locale here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp dir"

fail=0
for server in pulse pipewire; do
    if [ "$server" = pipewire ] && ! command -v pipewire-pulse >/dev/null; then
        echo "pipewire: not installed, not tried"
        continue
    fi
    dir="$work/tmp dir/rig $server"
    start_ns=$(date +%s%N)
    status=0
    # Each step checked by hand: set -e does not act in a subshell whose status is tested.
    (
        export LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 TMPDIR="$work/tmp dir"
        source "$rig"
        trap 'rig_stop' EXIT
        "rig_${server}_start" "$dir" || exit 1
        echo "$RIG_RUNTIME" >"$work/runtime"
        rig_record_start "$dir/tones.wav" || exit 1
        echo "${RIG_PIDS[*]}" >"$work/pids"
        "$timed" "$work/beeps.log" 3 </dev/null >/dev/null 2>&1 || exit 1
        sleep 0.6  # the last tone's tail reaches the recorder
        rig_record_stop || exit 1
        cp "$dir/tones.wav" "$work/tones.wav"
    ) || status=$?
    played=$({ awk '$3 == 1' "$work/beeps.log" 2>/dev/null || true; } | wc -l)
    heard=$({ "$analyse" --table "$work/tones.wav" 2>/dev/null || true; } |
        awk 'NF >= 5 && $1 ~ /^[0-9]+$/' | wc -l)
    echo "$server: status=$status played=$played heard=$heard" \
        "wall_ms=$((($(date +%s%N) - start_ns) / 1000000))"
    [ "$status" -eq 0 ] || { echo "FAIL: $server: the rig failed (status $status)"; fail=1; }
    [ "$played" -eq 3 ] || { echo "FAIL: $server: $played of 3 tones played"; fail=1; }
    [ "$heard" -eq 3 ] || { echo "FAIL: $server: $heard of 3 tones recorded"; fail=1; }
    for pid in $(cat "$work/pids" 2>/dev/null); do
        state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
        [ -z "$state" ] || [ "${state:0:1}" = Z ] ||
            { echo "FAIL: $server: process $pid left running: $(ps -o args= -p "$pid")"; fail=1; }
    done
    runtime=$(cat "$work/runtime" 2>/dev/null || true)
    [[ $runtime != /tmp/* ]] || [ ! -e "$runtime" ] ||
        { echo "FAIL: $server: sockets' folder $runtime left"; fail=1; }
    rm -f "$work/pids" "$work/runtime" "$work/beeps.log" "$work/tones.wav"
done
exit "$fail"
