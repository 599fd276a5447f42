#!/usr/bin/env bash
# scripts/run on a machine where nothing can play: it must record the sweep from its own private
# sound server, keep a WAV with the 100 tones and a PNG, and leave no process behind; and when
# interrupted with Ctrl+C, stop everything it started and keep nothing.
# Usage: run_without_output_test.sh SWEEP_ANALYSE
set -euo pipefail
analyse=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ALSA's default is routed to a sound server that is not there.
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$work/asound.conf"
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asound.conf
export PULSE_SERVER=unix:$work/no-server

# What scripts/run starts lives under its temporary folder, so it can be found afterwards.
mkdir -p "$work/tmp"
status=0
TMPDIR=$work/tmp "$root/scripts/run" "$work/out" >"$work/log" 2>&1 || status=$?
cat "$work/log"
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: scripts/run exit status $status"; fail=1; }
grep -q '^No sound output here' "$work/log" || { echo "FAIL: no word about the missing output"; fail=1; }
"$analyse" --check "$work/out/tonesweep-sweep.wav" || fail=1
magic=$(head -c 8 "$work/out/tonesweep-sweep.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')
[ "$magic" = 89504e470d0a1a0a ] || { echo "FAIL: tonesweep-sweep.png is not a PNG image"; fail=1; }
left=$(pgrep -a -f "$work/tmp" || true)
[ -z "$left" ] || { echo "FAIL: processes left running: $left"; fail=1; }

# Ctrl+C in the middle of the sweep, sent to the whole process group as a terminal does.
mkdir -p "$work/tmp2"
TMPDIR=$work/tmp2 setsid env --default-signal=INT "$root/scripts/run" "$work/out2" \
    >"$work/log2" 2>&1 &
run_pid=$!
for ((i = 0; i < 300; i++)); do  # until the sweep is playing
    pgrep -f "$work/tmp2" >/dev/null && pgrep -x tonesweep -s "$run_pid" >/dev/null && break
    sleep 0.1
done
sleep 3
kill -INT -- "-$run_pid"
status=0
wait "$run_pid" || status=$?
[ "$status" -eq 130 ] || { echo "FAIL: interrupted scripts/run exit status $status"; fail=1; }
kept=$(find "$work/out2" -type f 2>/dev/null)
[ -z "$kept" ] || { echo "FAIL: an interrupted run kept: $kept"; fail=1; }
sleep 0.5
# Zombies awaiting their reaper do not count: they no longer run.
processes=$(ps -eo pid=,stat=,sess=,args=)
left=$(awk -v dir="$work/tmp2" -v sess="$run_pid" \
    '$2 !~ /^Z/ && ($3 == sess || index($0, dir))' <<<"$processes")
[ -z "$left" ] || { echo "FAIL: processes left running after Ctrl+C: $left"; fail=1; }
exit "$fail"
