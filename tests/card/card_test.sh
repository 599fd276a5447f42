#!/usr/bin/env bash
# The library on real kernel sound drivers, in a VM (scripts/lib/vm-rig.sh). Each row is a path
# a user's sound takes to a card: ALSA's stock dmix, as a headless board's default is, or a sound
# server driving the card as a desktop's does, over snd-aloop's loopback card (recorded on its
# capture side in the guest) or QEMU's emulated AC97 card (snd-intel8x0; QEMU writes what the
# card plays to a WAV file). In one boot a row plays the sweep's first steps through the library,
# then one 300 ms tone of tonebeep, and as the control of each, aplay of a perfect recording of
# the same through the same path, all in one recording, each part after a marker tone (and with a
# server, after the server has suspended the idle card). The control shows what the path and the
# emulation do to the sound. The library's tones must all be whole (within 0.5 ms of the perfect
# recording's lengths), its sweep's intervals within 0.1 ms of the perfect recording's, and its
# grid the same as its control's to 0.1 ms (the guest's clock and the recording's may run
# apart); every Beep must return 1.
#
# The perfect recordings are made here, in Python, not by the library's synthesiser: a control
# made by the code it controls would carry that code's faults into both parts and hide them. So
# perfect() restates the library's figures (48 kHz, raised-cosine fades of 5 ms, half of full
# scale: libtonebeep/src/worker/tone_synth.h; a stream's first tone after 20 ms of silence:
# libtonebeep/src/common/stream_timing.h) on purpose, and must follow them by hand.
#
# Usage: card_test.sh --list | ROW RIG_DIR TIMED_SWEEP WORKER TONEBEEP LIBTONEBEEP SWEEP_ANALYSE
set -euo pipefail
rows=(
    # name               card      sound server in the guest
    "dmix_loopback       loopback  none"
    "dmix_ac97           ac97      none"
    "pulseaudio_loopback loopback  pulseaudio"
    "pipewire_ac97       ac97      pipewire"
)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/host_lib.sh"
card_row_select rows 7 \
    "card_test.sh ROW RIG_DIR TIMED_SWEEP WORKER TONEBEEP LIBTONEBEEP SWEEP_ANALYSE" "$@"
read -r name card server <<<"$row"
rig=$2 analyse=$7

# The sweep's first steps: as many as the guest plays in a few seconds.
readonly kSteps=16
# Every interval, and the grid against the control's, to this.
readonly kToleranceMs=0.1
# The lone tone, and how much shorter than aplay's it may be heard.
readonly kToneMs=300 kToneShortfallMs=0.5
# The marker before each part: a tone no part plays, with silence around it that a part's
# recording is cut from.
readonly kMarkerHz=1000 kMarkerMs=200 kMarkerSilenceMs=300
# The boot ends within this, whatever the guest does.
readonly kBootBoundS=240
readonly parts=(sweep sweep.control tone tone.control)

work=$(mktemp -d)
trap '[ -n "${CARD_KEEP:-}" ] || rm -rf "$work"' EXIT

vm_rig_build "$rig" "$3" "$4" "$5" "$6" || { echo "FAIL: the VM could not be made"; exit 1; }

# Perfect recordings, as the library synthesises tones (raised-cosine fades of 5 ms, half of
# full scale; restated, as the head says): PATH HZ:MS[:SILENCE_BEFORE_MS:SILENCE_AFTER_MS]...
# (silence after: 20 ms).
perfect() {
    python3 - "$@" <<'PY'
import math, struct, sys, wave
rate, fade, peak = 48000, 0.005, 16383.5
frames = []
for tone in sys.argv[2:]:
    hz, ms, before, after = (list(map(int, tone.split(":"))) + [0, 20])[:4]
    count, edge = rate * ms // 1000, int(fade * rate)
    frames.extend([0] * (rate * before // 1000))
    for i in range(count):
        from_edge = min(i, count - 1 - i)
        gain = 1.0 if from_edge >= edge else 0.5 - 0.5 * math.cos(math.pi * from_edge / edge)
        frames.append(int(round(peak * gain * math.sin(2 * math.pi * hz * i / rate))))
    frames.extend([0] * (rate * after // 1000))
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(rate)
    out.writeframes(struct.pack("<%dh" % len(frames), *frames))
PY
}
share=$work/share
mkdir -p "$share"
# Each part is a stream's start: its first tone comes after the library's start silence.
readonly kStartSilenceMs=20
steps=("400:500:$kStartSilenceMs:20")
for ((k = 1; k < kSteps; k++)); do steps+=("$((400 + 5 * k)):500"); done
perfect "$share/sweep.wav" "${steps[@]}"
perfect "$share/tone.wav" "440:$kToneMs:$kStartSilenceMs:20"
perfect "$share/marker.wav" "$kMarkerHz:$kMarkerMs:$kMarkerSilenceMs:$kMarkerSilenceMs"

# What the guest runs: tests/card/guest.sh, from the share.
cp "$here/guest.sh" "$here/guest_lib.sh" "$share/"
echo "sh /mnt/guest.sh $card $server $kSteps $kToneMs" >"$share/case.sh"

qemu_args=()
case $card in
ac97)
    qemu_args+=(-device AC97,audiodev=a -audiodev
        "wav,id=a,path=$share/recording.wav,out.frequency=48000,out.channels=2,out.format=s16")
    ;;
esac
if [ "$server" = pulseaudio ]; then
    # A guest that says it is one gets no timer-based scheduling from PulseAudio: this one looks
    # like bare metal.
    qemu_args+=(-cpu qemu64,hypervisor=off -smbios type=0,vendor=Board)
    for type in 1 2 3; do qemu_args+=(-smbios "type=$type,manufacturer=Board"); done
fi

# One boot: the parts played and recorded, each part's recording cut out into $work/PART.wav.
play() {
    rm -f "$share/recording.wav" "$share/sweep.log" "$work"/*.wav
    local started_s=$SECONDS ran=0
    vm_rig_run "$rig" "$share" "$kBootBoundS" "${qemu_args[@]}" || ran=$?
    card_guest_said "$share" "$ran" "$started_s" || return 1
    [ -s "$share/recording.wav" ] || { echo "FAIL: nothing recorded"; return 1; }
    sox "$share/recording.wav" -c 1 "$work/recording.wav" remix 1
    # Each part's recording: from a marker's end to the next one's onset, inside the silence
    # around the markers.
    "$analyse" --table "$work/recording.wav" >"$work/recording.table" || true
    local markers
    mapfile -t markers < <(awk -v hz="$kMarkerHz" \
        'NF >= 5 && $1 ~ /^[0-9]+$/ && $4 > hz - 5 && $4 < hz + 5 { print $2, $2 + $3 }' \
        "$work/recording.table")
    if [ "${#markers[@]}" -ne $((${#parts[@]} + 1)) ]; then
        echo "FAIL: ${#markers[@]} markers heard, not $((${#parts[@]} + 1))"
        cat "$work/recording.table"
        return 1
    fi
    local margin_ms=$((kMarkerSilenceMs / 2)) k end onset
    for ((k = 0; k < ${#parts[@]}; k++)); do
        read -r _ end <<<"${markers[k]}"
        read -r onset _ <<<"${markers[k + 1]}"
        sox "$work/recording.wav" "$work/${parts[k]}.wav" trim \
            "$(awk -v t="$end" -v m="$margin_ms" 'BEGIN { printf "%.4f", (t + m) / 1000 }')" \
            "=$(awk -v t="$onset" -v m="$margin_ms" 'BEGIN { printf "%.4f", (t - m) / 1000 }')"
        "$analyse" --table "$work/${parts[k]}.wav" | tail -n1 | sed "s/^/${parts[k]}: /"
    done
}

# The summary line's figure NAME for a part's recording.
figure() {  # PART NAME
    "$analyse" --table "$work/$1.wav" | tail -n1 | tr ' ' '\n' | sed -n "s/^$2=//p"
}
within() {  # A B TOLERANCE: whether |A - B| <= TOLERANCE
    awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= t) }'
}
# The tones of a recording, one a line: ONSET_MS LENGTH_MS.
tones() {  # WAV
    "$analyse" --table "$1" | awk 'NF >= 5 && $1 ~ /^[0-9]+$/ { print $2, $3 }'
}
# The tones as the perfect recordings hold them (the analyser's edges lie inside the fades).
tones "$share/sweep.wav" >"$work/sweep.perfect"
perfect_length=$(tones "$share/tone.wav" | awk '{ print $2 }')
# A sweep's part on its own: every tone recorded and whole, every interval within the tolerance
# of the perfect recording's (520 ms). Intervals are taken between the tones' ends: where a path's start cuts a moment off
# the head of the first tone after a suspend (measured: 0.3 ms of the library's now and then,
# 11 ms of aplay's once), its onset moves and its place does not; the length check sees the cut.
sweep_faults() {  # PART
    tones "$work/$1.wav" | awk -v part="$1" -v steps="$kSteps" -v t="$kToleranceMs" \
        -v shortfall="$kToneShortfallMs" '
        BEGIN { n = 0; worst = 0 }
        NR == FNR { perfect[FNR - 1] = $2; perfect_end[FNR - 1] = $1 + $2; next }
        { end[n] = $1 + $2; length_ms[n] = $2; n++ }
        END {
            if (n != steps) { printf "%s: %d of %d tones recorded\n", part, n, steps; exit }
            for (k = 0; k < n; k++) {
                if (length_ms[k] < perfect[k] - shortfall)
                    printf "%s: tone %d was heard for %.2f ms of %.2f\n", part, k, length_ms[k], perfect[k]
                if (k == 0) continue
                # Against the perfect recording'"'"'s own interval, as the analyser measures it.
                d = (end[k] - end[k - 1]) - (perfect_end[k] - perfect_end[k - 1])
                if (d < 0) d = -d
                if (d > worst) worst = d
            }
            printf "%s: the worst interval %.2f ms off the perfect recording'"'"'s\n", part, worst > "/dev/stderr"
            if (worst > t) printf "%s: an interval strays %.2f ms from 520 ms\n", part, worst
        }' "$work/sweep.perfect" -
}
# How far the last tone's end lies from where the first one's puts it, against the perfect
# recording: the grid as the recording's clock measures it.
end_drift() {  # PART
    tones "$work/$1.wav" | awk 'NR == FNR { if (FNR == 1) start = $1 + $2; last = $1 + $2; next }
        { end = $1 + $2; if (FNR == 1) first = end }
        END { printf "%.2f", (end - first) - (last - start) }' "$work/sweep.perfect" -
}
tone_faults() {  # PART
    local length
    length=$(figure "$1" max_length_ms)
    awk -v a="$length" -v b="$perfect_length" -v t="$kToneShortfallMs" \
        'BEGIN { exit !(a >= b - t) }' ||
        echo "$1: the tone was heard for $length ms of $perfect_length"
}

# The library's faults in a run: its parts judged as its controls are, every Beep 1, and its
# sweep's grid as its control's.
library_faults() {
    sweep_faults sweep
    tone_faults tone
    # The log's lines are STEP HZ RESULT START_MS TOOK_MS.
    local played drift control_drift
    played=$(awk '$3 == 1' "$share/sweep.log" 2>/dev/null | wc -l)
    [ "$played" -eq "$kSteps" ] || echo "$played of the sweep's $kSteps Beeps returned 1"
    drift=$(end_drift sweep)
    control_drift=$(end_drift sweep.control)
    echo "grid: the sweep drifts $drift ms against the recording's clock, its control" \
        "$control_drift ms" >&2
    within "$drift" "$control_drift" "$kToleranceMs" ||
        echo "the sweep's grid strays from its control's by more than $kToleranceMs ms"
    echo "tone: $(figure tone max_length_ms) ms heard, aplay's $(figure tone.control max_length_ms) ms" >&2
}

# The guest runs 5-25 times slower than the host and is stopped by it now and then, and the
# path's start on it cuts a tone's head now and then (docs/timing.md), the control's as the
# library's. So the library is measured at most twice, and the row passes once a run is clean,
# its control's parts and the library's alike. A run whose control strays measures nothing and
# does not count, up to kMostRuns in all. Whatever strayed is printed.
readonly kMeasuredRuns=2 kMostRuns=3
measured=0
for ((attempt = 1; attempt <= kMostRuns && measured < kMeasuredRuns; attempt++)); do
    if play; then
        faults=$(sweep_faults sweep.control; tone_faults tone.control)
        if [ -n "$faults" ]; then
            echo "run $attempt measures nothing: the control strayed"
        else
            measured=$((measured + 1))
            faults=$(library_faults)
            [ -n "$faults" ] || { echo "$name: passed (run $attempt)"; exit 0; }
            echo "run $attempt: the library strayed"
        fi
        echo "$faults" | sed 's/^/  /'
        cat "$work/recording.table"
    else
        measured=$((measured + 1))
    fi
done
echo "FAIL: $name strayed in $measured measured run(s) of $((attempt - 1))"
exit 1
