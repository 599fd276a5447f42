#!/usr/bin/env bash
# sweep_analyse --grid on made-up recordings of seven steps, one case a row: tones on the 520 ms
# grid pass; one off it, one early, one cut short fail and say why; a stop longer than the stream
# covers re-bases the grid only when the caller names it.
# Usage: sweep_analyse_grid_test.sh SWEEP_ANALYSE
set -euo pipefail
analyse=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes a 16 kHz mono WAV of the sweep's first tones, with 5 ms fades as the tone service makes
# them. Each argument is one tone: ONSET_MS:LENGTH_MS.
make_recording() {
    python3 - "$@" <<'PY'
import math, struct, sys, wave
rate, fade = 16000, 0.005
path, tones = sys.argv[1], [tuple(map(float, t.split(":"))) for t in sys.argv[2:]]
end = max(onset + length for onset, length in tones) / 1000 + 0.2
samples = [0.0] * int(end * rate)
for step, (onset, length) in enumerate(tones):
    first, count = int(onset / 1000 * rate), int(length / 1000 * rate)
    for i in range(count):
        t = i / rate
        gain = min(1.0, t / fade, (count - i) / rate / fade)
        samples[first + i] = 0.5 * gain * math.sin(2 * math.pi * (400 + 5 * step) * t)
with wave.open(path, "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(rate)
    out.writeframes(b"".join(struct.pack("<h", int(s * 32767)) for s in samples))
PY
}

# Seven tones on the grid from 100 ms, with TONE:ONSET_SHIFT_MS:LENGTH_MS changes; a shift from
# tone K on (K+) moves every tone from there.
tones() {
    local k onset length shift=0 change args=()
    for ((k = 0; k < 7; k++)); do
        onset=$((100 + 520 * k)) length=500
        for change in "$@"; do
            IFS=: read -r tone by len <<<"$change"
            [ "$tone" = "$k+" ] && shift=$by
            [ "$tone" = "$k" ] && onset=$((onset + by)) && length=$len
        done
        args+=("$((onset + shift)):$length")
    done
    echo "${args[@]}"
}

# name | options | tone changes | status | what the output must hold
CASES=(
    "on_grid      |                        |                   | 0 | grid_worst_ms=0.[0-9]+ resumed_at_tone=0$"
    "off_grid     |                        | 4:3:500           | 1 | FAIL: a tone lies (2.9|3.0)[0-9] ms off"
    "wider_grid   | --tolerance-ms 5       | 4:3:500           | 0 | grid_worst_ms=(2.9|3.0)"
    "early        |                        | 4:-5:500          | 1 | FAIL: tone 4 came 51[45].[0-9] ms after"
    "cut_short    |                        | 2:0:450           | 1 | FAIL: tone 2 lasted 4[45][0-9].[0-9] ms"
    "stopped      |                        | 4+:3040:0         | 1 | FAIL: a tone lies 30(39|40).[0-9]+ ms off"
    "resumed      | --resume-after-ms 3000 | 4+:3040:0         | 0 | grid_worst_ms=0.[0-9]+ resumed_at_tone=4$"
    "late_resumed | --resume-after-ms 3000 | 4+:3040:0 6:2:500 | 1 | FAIL: a tone lies (1.9|2.0)[0-9] ms off"
)

fail=0
for row in "${CASES[@]}"; do
    IFS='|' read -r name options changes want_status want_output <<<"$row"
    name=$(xargs <<<"$name") want_status=$(xargs <<<"$want_status")
    want_output=$(sed 's/^ *//; s/ *$//' <<<"$want_output")
    # shellcheck disable=SC2046 # the tone list and options are words
    make_recording "$work/$name.wav" $(tones $changes)
    status=0
    # shellcheck disable=SC2086
    "$analyse" --grid $options "$work/$name.wav" >"$work/out" 2>&1 || status=$?
    if [ "$status" -ne "$want_status" ] || ! grep -Eq -- "$want_output" "$work/out"; then
        echo "FAIL: $name: status $status (expected $want_status), output:"
        sed 's/^/    /' "$work/out"
        fail=1
    fi
done

# Options that make no sense are turned down, as usage errors.
for options in "--grid --tolerance-ms" "--grid --tolerance-ms -1" "--grid --resume-after-ms x" \
    "--tolerance-ms 2" "--grid --table"; do
    status=0
    # shellcheck disable=SC2086
    "$analyse" $options "$work/on_grid.wav" >/dev/null 2>&1 || status=$?
    [ "$status" -eq 2 ] || { echo "FAIL: '$options' gave status $status, not 2"; fail=1; }
done
exit "$fail"
