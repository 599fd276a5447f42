#!/usr/bin/env bash
# A sound file played by the command, heard: it plays into a private PulseAudio, the sink's
# monitor is recorded, and the recording must hold the file's tones as the file itself holds
# them, brought to the recording's form (48 kHz mono) by sox: each tone's pitch within 1 Hz, its
# length within 2 ms, and its onset, counted from the first, within 1 ms. So the file's decoding,
# its channels mixed down and its rate brought to the output's are all judged. It plays through
# the output TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh), which the server's list of
# streams must show.
#
# Cases: the same three tones (600 Hz, 900 Hz, 1200 Hz, with pauses) as "wav" (16-bit PCM,
# 44.1 kHz stereo), "flac" (24-bit, 96 kHz stereo) and "ogg" (Ogg Vorbis, 32 kHz mono).
#
# Usage: command_sound_file_test.sh --list
#          the cases, one a line, each with the outputs it plays through (`each`)
#        command_sound_file_test.sh wav|flac|ogg TONEBEEP SWEEP_ANALYSE
set -euo pipefail
if [ "${1:-}" = --list ]; then
    printf '%s\n' 'wav each' 'flac each' 'ogg each'
    exit 0
fi
case_name=$1 program=$2 analyse=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_name

case $case_name in
    wav) format=(-r 44100 -c 2 -b 16) extension=wav ;;
    flac) format=(-r 96000 -c 2 -b 24) extension=flac ;;
    ogg) format=(-r 32000 -c 1) extension=ogg ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
# Three tones with 5 ms fades, as the analyser measures tones, and pauses between them.
tones=()
for tone in '600 0.2' '900 0.3' '1200 0.15'; do
    read -r hz seconds <<<"$tone"
    sox -n "${format[@]}" "$work/tone$hz.$extension" synth "$seconds" sine "$hz" vol 0.5 \
        fade q 0.005 "$seconds" 0.005 pad 0 0.1
    tones+=("$work/tone$hz.$extension")
done
# The analyser finds an onset after silence, and a server's suspended sink starts its monitor, so
# the recording, with the sound: the file starts with some.
sound=$work/sound.$extension
sox "${tones[@]}" "$sound" pad 0.1 0
sox "$sound" -r 48000 -c 1 -b 16 "$work/expected.wav"

rig_pulse_start "$work/rig"
rig_streams_start "$work/streams"
rig_record_start "$work/heard.wav"
echo "tonebeep ${sound_output_args[*]} --play $sound"
status=0
"$program" "${sound_output_args[@]}" --play "$sound" </dev/null >"$work/stdout" 2>"$work/stderr" ||
    status=$?
sleep 0.05
rig_record_stop

tones_of() { "$analyse" --table "$1" | awk 'NR > 1 && $1 ~ /^[0-9]+$/ { print $2, $3, $4 }'; }
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; fail=1; }
[ ! -s "$work/stdout" ] && [ ! -s "$work/stderr" ] ||
    { echo "FAIL: wrote:"; cat "$work/stdout" "$work/stderr"; fail=1; }
sound_output_check "$work/streams" || fail=1
# Columns: expected onset, length, pitch; heard onset, length, pitch.
paste -d ' ' <(tones_of "$work/expected.wav") <(tones_of "$work/heard.wav") | awk '
    BEGIN { print "tone  onset_ms  heard_onset_ms  length_ms  heard_length_ms  hz  heard_hz" }
    NF < 6 { print "FAIL: tone " NR - 1 ": " (NF < 4 ? "missing" : "not expected"); bad = 1; next }
    {
        if (NR == 1) { first = $1; heard_first = $4 }
        onset = $1 - first; heard = $4 - heard_first
        printf "%4d %9.1f %15.1f %10.1f %16.1f %7.1f %8.1f\n", NR - 1, onset, heard, $2, $5, $3, $6
        if (heard - onset > 1 || onset - heard > 1) { print "FAIL: onset off by more than 1 ms"; bad = 1 }
        if ($5 - $2 > 2 || $2 - $5 > 2) { print "FAIL: length off by more than 2 ms"; bad = 1 }
        if ($6 - $3 > 1 || $3 - $6 > 1) { print "FAIL: pitch off by more than 1 Hz"; bad = 1 }
    }
    END { if (NR != 3) { print "FAIL: " NR " tones, not 3"; bad = 1 } exit bad }' || fail=1
exit "$fail"
