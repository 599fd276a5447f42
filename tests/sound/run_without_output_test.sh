#!/usr/bin/env bash
# scripts/run on a machine where nothing can play: it must record the sweep from its own private
# sound server, keep a WAV with the 100 tones and a PNG, and leave no process behind.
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

before=$(pgrep -x 'pulseaudio|parecord' | sort || true)
status=0
"$root/scripts/run" "$work/out" >"$work/log" 2>&1 || status=$?
cat "$work/log"
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: scripts/run exit status $status"; fail=1; }
grep -q '^No sound output here' "$work/log" || { echo "FAIL: no word about the missing output"; fail=1; }
"$analyse" --check "$work/out/tonesweep-sweep.wav" || fail=1
magic=$(head -c 8 "$work/out/tonesweep-sweep.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')
[ "$magic" = 89504e470d0a1a0a ] || { echo "FAIL: tonesweep-sweep.png is not a PNG image"; fail=1; }
after=$(pgrep -x 'pulseaudio|parecord' | sort || true)
[ "$before" = "$after" ] || { echo "FAIL: processes left running: $after"; fail=1; }
exit "$fail"
