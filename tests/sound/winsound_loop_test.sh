#!/usr/bin/env bash
# winsound's looped asynchronous sound through a private PulseAudio, heard: a tenth of a second
# of 500 Hz (a whole number of periods, so each time through joins the next without a seam),
# looped with SND_ASYNC | SND_LOOP, purged two seconds later. The recording must hold one unbroken
# tone of 500 Hz as long as the program let it play: the worker feeds the loop between requests
# in the stream's rhythm, and the server never runs dry meanwhile; and nothing after the purge.
# It plays through the output TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh), which the
# server's list of streams must show.
#
# Usage: winsound_loop_test.sh SWEEP_ANALYSE PYTHON_PACKAGE_DIR LIBRARY_DIR
set -euo pipefail
analyse=$1 package=$2 library=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_name
# The output the command would be given by name, for the library's own call.
output=${sound_output_args[1]:-}

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 -b 16 "$work/loop.wav" synth 0.1 sine 500 vol 0.5
rig_pulse_start "$work/rig"
rig_streams_start "$work/streams"
rig_record_start "$work/heard.wav"
status=0
PYTHONPATH=$package LD_LIBRARY_PATH=$library /usr/bin/python3 - "$work/loop.wav" "$output" \
    >"$work/stdout" 2>"$work/stderr" <<'EOF' || status=$?
import sys, time
import tonebeep
from tonebeep import winsound
tonebeep.set_output(sys.argv[2] or None)
winsound.PlaySound(sys.argv[1], winsound.SND_FILENAME | winsound.SND_ASYNC | winsound.SND_LOOP)
time.sleep(2.0)
winsound.PlaySound(None, winsound.SND_PURGE)
time.sleep(0.5)
EOF
rig_record_stop

fail=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; cat "$work/stderr"; fail=1; }
sound_output_check "$work/streams" || fail=1
"$analyse" --table "$work/heard.wav" | awk 'NR > 1 && $1 ~ /^[0-9]+$/' >"$work/measured"
cat "$work/measured"
# Columns: tone, onset_ms, length_ms, hz. Two seconds of it, less what the start took to be heard
# and no more than what the stream held ahead of the listener when it was cut.
awk '
    NR == 1 && ($4 < 499 || $4 > 501) { print "FAIL: " $4 " Hz, not 500"; bad = 1 }
    NR == 1 && ($3 < 1900 || $3 > 2400) { print "FAIL: " $3 " ms of it, not about 2000"; bad = 1 }
    END { if (NR != 1) { print "FAIL: " NR " tones heard, not one unbroken"; bad = 1 } exit bad }
' "$work/measured" || fail=1
exit "$fail"
