#!/usr/bin/env bash
# scripts/run on a machine where nothing can play, interrupted in the middle of the sweep
# (Ctrl+C, SIGTERM): it must stop everything it started and keep nothing.
# Usage: run_without_output_test.sh
#
# It runs a copy of the checkout, built here first, so that scripts/run neither rebuilds the
# build tree the other tests run from nor finds anything to install.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/checkout
mkdir "$root"
tar -C "$source_root" --exclude=./build --exclude=./out --exclude=./.git -cf - . | tar -C "$root" -xf -
(cd "$root" && cmake --preset linux >/dev/null &&
    cmake --build --preset linux --target tonesweep tonebeep_worker sweep_analyse >/dev/null) ||
    { echo "FAIL: the copy of the checkout does not build"; exit 1; }

# ALSA's default is routed to a sound server that is not there.
source "$source_root/scripts/lib/sound-rig.sh"
rig_no_server "$work"

# What scripts/run starts lives under its temporary folder, so it can be found afterwards. A
# whole run, kept and measured, is in own_machine_test.sh; here it is interrupted.
fail=0
# Ctrl+C in the middle of the sweep, and a SIGTERM, each sent to the whole process group as a
# terminal or a session's end does: the program is then gone before the cleanup runs, which
# must still stop everything and remove its temporary folder.
for signal in INT TERM; do
    tmp=$work/tmp-$signal out=$work/out-$signal
    mkdir -p "$tmp"
    TMPDIR=$tmp setsid env --default-signal=INT "$root/scripts/run" "$out" >"$work/log2" 2>&1 &
    run_pid=$!
    playing=
    for ((i = 0; i < 300; i++)); do  # until the sweep is playing
        pgrep -f "$tmp" >/dev/null && pgrep -x tonesweep -s "$run_pid" >/dev/null &&
            { playing=1; break; }
        sleep 0.1
    done
    if [ -z "$playing" ]; then
        echo "FAIL: SIG$signal: the sweep was not playing 30 s after scripts/run started"
        kill -KILL -- "-$run_pid" 2>/dev/null || true
        wait "$run_pid" 2>/dev/null || true
        fail=1
        continue
    fi
    sleep 3
    kill -"$signal" -- "-$run_pid"
    status=0
    wait "$run_pid" || status=$?
    expected=$((128 + $(kill -l "$signal")))
    [ "$status" -eq "$expected" ] ||
        { echo "FAIL: SIG$signal: scripts/run exit status $status, not $expected"; fail=1; }
    kept=$(find "$out" -type f 2>/dev/null)
    [ -z "$kept" ] || { echo "FAIL: SIG$signal: an interrupted run kept: $kept"; fail=1; }
    left=$(find "$tmp" -mindepth 1 -maxdepth 1 2>/dev/null)
    [ -z "$left" ] || { echo "FAIL: SIG$signal: left in the temporary folder: $left"; fail=1; }
    sleep 0.5
    processes=$(rig_running -e)  # read whole first: a filter in its pipe would find itself
    left=$(awk -v dir="$tmp" -v sess="$run_pid" '$3 == sess || index($0, dir)' <<<"$processes")
    [ -z "$left" ] || { echo "FAIL: SIG$signal: processes left running: $left"; fail=1; }
done
exit "$fail"
