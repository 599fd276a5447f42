#!/usr/bin/env bash
# The last tone on an output that plays everything 600 ms late and says so in its delay, and
# loses whatever it has not played when the stream closes, as a network sink or Bluetooth does
# (tests/fixtures/late_output.c). The command must end only once its last tone has been heard, so
# that the capture, which holds what was heard, has every tone whole. One row per case.
# Every row also checks that the stream was prepared once: through a sound server, each prepare
# has the server make the stream anew, a round trip more before the first sound.
#
# Columns: name | arguments | the tones' lengths in ms, in order | the onsets' intervals in ms,
# where the row checks them (within kIntervalToleranceMs: the capture is the frames written)
#
# Usage: late_output_test.sh --list                                  the row names, one a line
#        late_output_test.sh NAME TONEBEEP PLUGIN SWEEP_ANALYSE      run one row
set -euo pipefail

rows=(
    # The program's first tone, whose stream has read no lag before the end.
    "one_tone|-f 440 -l 300|300"
    # A few tones: the lag as read while the stream ran.
    "three_tones|-f 440 -l 150 -r 3 -d 50|150 150 150"
    # A first tone held until it sounds, 600 ms on: the next ones keep their places after it.
    "held_first_tone|-f 440 -l 300 -r 3 -d 50|300 300 300|350 350"
)
readonly kLagMs=600
# A tone's measured length falls short of its duration by its faded edges (about 5.4 ms).
readonly kEdgeAllowanceMs=8
readonly kIntervalToleranceMs=0.1

source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
name=$1 program=$2 plugin=$3 analyse=$4
IFS='|' read -r _ arguments lengths intervals <<<"$row"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' "pcm_type.late_output { lib \"$plugin\" }" \
    "pcm.!default { type late_output; lag_ms $kLagMs; capture \"$work/capture.raw\"" \
    "    prepares \"$work/prepares\" }" \
    >"$work/asound.conf"
read -ra args <<<"$arguments"
started=$(date +%s%N)
status=0
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asound.conf timeout 30 \
    "$program" "${args[@]}" >"$work/out" 2>&1 || status=$?
took_ms=$((($(date +%s%N) - started) / 1000000))
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; cat "$work/out"; fail=1; }
touch "$work/capture.raw"
sox -t raw -r 48000 -e signed -b 16 -c 1 "$work/capture.raw" "$work/capture.wav"
heard=$("$analyse" --table "$work/capture.wav" |
    awk 'NF >= 5 && $1 ~ /^[0-9]+$/ { printf "%s%.1f", sep, $3; sep = " " }')
spacing=$("$analyse" --table "$work/capture.wav" | awk 'NF >= 5 && $1 ~ /^[0-9]+$/ {
    if (seen) { printf "%s%.1f", sep, $2 - last; sep = " " } last = $2; seen = 1 }')
prepared=0
[ ! -f "$work/prepares" ] || prepared=$(wc -l <"$work/prepares")
echo "$name: took_ms=$took_ms heard_ms=[$heard] want_ms=[$lengths] spacing_ms=[$spacing]" \
    "prepared=$prepared"
[ "$prepared" -eq 1 ] || { echo "FAIL: the stream was prepared $prepared times"; fail=1; }
read -ra want <<<"$lengths"
read -ra got <<<"$heard"
[ "${#got[@]}" -eq "${#want[@]}" ] ||
    { echo "FAIL: ${#got[@]} of ${#want[@]} tones heard"; fail=1; }
for ((i = 0; i < ${#got[@]} && i < ${#want[@]}; i++)); do
    awk -v got="${got[i]}" -v want="${want[i]}" -v edge="$kEdgeAllowanceMs" \
        'BEGIN { exit !(got >= want - edge) }' ||
        { echo "FAIL: tone $i was heard for ${got[i]} ms of ${want[i]}"; fail=1; }
done
if [ -n "$intervals" ]; then
    read -ra want_spacing <<<"$intervals"
    read -ra got_spacing <<<"$spacing"
    for ((i = 0; i < ${#want_spacing[@]}; i++)); do
        awk -v got="${got_spacing[i]:-0}" -v want="${want_spacing[i]}" -v t="$kIntervalToleranceMs" \
            'BEGIN { d = got - want; if (d < 0) d = -d; exit !(d <= t) }' ||
            { echo "FAIL: tone $((i + 1)) began ${got_spacing[i]:-never} ms after tone $i, not ${want_spacing[i]}"; fail=1; }
    done
fi
exit "$fail"
