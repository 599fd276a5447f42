#!/usr/bin/env bash
# The library on the kernel's PC speaker (pcspkr, through its evdev device), in a VM with no sound
# card (scripts/lib/vm-rig.sh), so that the library's automatic choice is the speaker. QEMU plays
# its emulated speaker into a private PulseAudio on the host (scripts/lib/sound-rig.sh), recorded
# from the null sink's monitor: one recording a boot. Each part of a row comes after a marker
# tone (1500 Hz, 200 ms, then 300 ms of silence), and each library part is judged beside the
# control's part of the same row, in the same boot and recording: tests/fixtures/speaker_control
# sets the same tones on the speaker directly at exact times on CLOCK_MONOTONIC, so it shows what
# the emulated speaker and the path to the recording do to them. tests/card/speaker_guest.sh is
# the guest's side. Rows:
#   sweep         the sweep's first 16 steps through the library (timed_sweep, no -e: the
#                 automatic choice), and the control's same tones on the same 520 ms grid
#   tone          a 300 ms tonebeep at 2000 Hz (-e the by-path name), which must say it plays on
#                 the speaker, and the control's; the same at --volume 1, heard as well, and at
#                 --volume 0, not heard at all
#   kill_program  tonebeep (-e pcspkr) SIGKILLed inside a tone
#   kill_worker   its worker SIGKILLed inside a tone (-e /dev/input/eventN)
#   stop_worker   its worker SIGSTOPped inside a tone and held stopped well past its end
#   interrupt     a Ctrl+C (SIGINT to the foreground job's process group) of tonebeep -l 10000
#
# What is judged, with bounds measured on the control through this path (26 sweeps of 16 tones in
# 5 boots; a tone's onset and end move in steps of about 5 ms, QEMU's audio periods):
# - Pitch: within kPitchHz of the kernel's frequency for the asked Hz, 1193182 / (1193182 / HZ)
#   in whole divisors (the control: within 0.24 Hz), a square wave.
# - Onsets: each within kOnsetMs of the 520 ms grid through the median tone (the control: -4.0 to
#   +5.8 ms), so a tone placed late, or a lag that grows from tone to tone, is seen.
# - Lengths: within kLengthMs of the asked length (the control: 494.4 to 513.1 ms for 500).
# A dropout of the path (10 ms of silence inside a tone, once in about 80 tones) is bridged: the
# pieces of one pitch less than 30 ms apart are one tone. Other strays of the path strike one
# tone now and then, the control's as much as the library's (in about one tone of 70: the pitch
# 0.46% high, a tone 20-50 ms short or long, a stall that moves the rest 35 ms): a sweep's part may
# have up to kStrays tones off, but never the first or the last, where the service starts and
# ends. A run whose control strays measures nothing; the library is measured at most twice, in at
# most three runs, and the row passes once a run is clean, as the card tests do.
#
# The cuts: the guest logs on CLOCK_MONOTONIC the moment the control's marker went on before the
# part, and the moment of the cut: the signal sent, by the control, which waits until the device
# reports the speaker sounding and sends it 500 ms later. The recording places the cut at the
# marker's onset in it plus the time between the two. The control's own part (its tone set off
# at a logged moment, after its marker) is placed the same way, and shows how far the path moves
# an off against a marker's on (it must be within kPlaceMs). For the stopped worker the cut is the
# tone's end: its onset in the recording plus its length. The library's tone must end within
# kSilentMs of the cut, with the control's displacement taken off, and nothing be heard after it
# until the next marker; it must have sounded before the cut, and the cut must lie inside it.
#
# Usage: speaker_test.sh --list |
#        ROW RIG_DIR TIMED_SWEEP WORKER TONEBEEP LIBTONEBEEP SWEEP_ANALYSE SPEAKER_CONTROL
set -euo pipefail
# shellcheck disable=SC2034 # read by rows_select
rows=(
    # name        what the library's tones name the speaker by (-e)
    "sweep        none"
    "tone         by-path"
    "kill_program pcspkr"
    "kill_worker  event"
    "stop_worker  none"
    "interrupt    none"
)
# shellcheck source=SCRIPTDIR/../lib/rows.sh
source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
[ $# -eq 8 ] || {
    echo "usage: speaker_test.sh ROW RIG_DIR TIMED_SWEEP WORKER TONEBEEP LIBTONEBEEP SWEEP_ANALYSE" \
        "SPEAKER_CONTROL" >&2
    exit 2
}
# shellcheck disable=SC2154 # set by rows_select
read -r name device <<<"$row"
rig=$2 analyse=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/vm-rig.sh
source "$here/../../scripts/lib/vm-rig.sh"
# shellcheck source=SCRIPTDIR/../../scripts/lib/sound-rig.sh
source "$here/../../scripts/lib/sound-rig.sh"

readonly kSteps=16 kToneMs=300 kToneHz=2000
readonly kPitchHz=0.15 kOnsetMs=7 kLengthShortMs=7 kLengthLongMs=15 kStrays=2
readonly kPlaceMs=15 kSilentMs=100
readonly kBootBoundS=240

work=$(mktemp -d)
trap 'rig_stop; [ -n "${SPEAKER_KEEP:-}" ] || rm -rf "$work"' EXIT

vm_rig_build "$rig" "$3" "$4" "$5" "$6" "$8" || { echo "FAIL: the VM could not be made"; exit 1; }
share=$work/share
mkdir -p "$share"
cp "$here/speaker_guest.sh" "$share/"
echo "sh /mnt/speaker_guest.sh $name $device $kSteps $kToneMs $kToneHz" >"$share/case.sh"
rig_pulse_start "$work/pulse" || { echo "FAIL: no sound server on the host"; exit 1; }
qemu_args=(-machine pcspk-audiodev=spk
    -audiodev "pa,id=spk,server=unix:$RIG_RUNTIME/native,out.latency=20000")

# One boot, recorded: the guest's log of its parts in $share/parts.log, the recording's tones in
# $work/recording.table.
play() {
    rm -f "$share/parts.log" "$share/sweep.log" "$work/recording.wav"
    local started_s=$SECONDS ran=0
    rig_record_start "$work/recording.wav" || { echo "FAIL: the recorder did not start"; return 1; }
    vm_rig_run "$rig" "$share" "$kBootBoundS" "${qemu_args[@]}" || ran=$?
    rig_record_stop
    if [ "$ran" -ne 0 ]; then
        echo "FAIL: the guest's case failed (status $(cat "$share/case.status" 2>/dev/null || echo none))"
        sed 's/^/  guest: /' "$share/case.log" 2>/dev/null | tail -20 || true
        tail -5 "$share/console.log" | sed 's/^/  console: /'
        return 1
    fi
    echo "booted and played in $((SECONDS - started_s)) s"
    sed 's/^/guest: /' "$share/case.log"
    "$analyse" --table "$work/recording.wav" >"$work/recording.table" || true
}

# The judgement of one run: prints "control: ..." lines for the control's strays, "library: ..."
# for the library's, and its figures on standard error.
judge() {
    python3 - "$name" "$work/recording.table" "$share/parts.log" "$share/sweep.log" \
        "$kSteps" "$kToneMs" "$kToneHz" "$kPitchHz" "$kOnsetMs" "$kLengthShortMs" \
        "$kLengthLongMs" "$kStrays" "$kPlaceMs" "$kSilentMs" <<'PY'
import statistics, sys

(row, table, parts_log, sweep_log, steps, tone_ms, tone_hz, pitch_hz, onset_ms, short_ms,
 long_ms, strays, place_ms, silent_ms) = sys.argv[1:]
steps, tone_ms, tone_hz, strays = int(steps), int(tone_ms), int(tone_hz), int(strays)
pitch_hz, onset_ms, short_ms, long_ms, place_ms, silent_ms = map(
    float, (pitch_hz, onset_ms, short_ms, long_ms, place_ms, silent_ms))
MARKER_HZ, CUT_HZ, STOP_TONE_MS = 1500, 600, 1000
# QEMU's speaker loops a buffer of whole periods of about 1792 samples at 32 kHz: its pitch is the
# kernel's to within half a sample in that.
qemu_share = 0.5 / 1790

def fault(who, text):
    print(f"{who}: {text}")

def figure(text):
    print(text, file=sys.stderr)

def kernel_hz(hz):  # what the speaker sounds for HZ: the timer's divisor is a whole number
    return 1193182 / (1193182 // hz)

# The recording's tones, ONSET LENGTH HZ, with the pieces of a tone a dropout split joined (a
# piece too short to measure has no pitch: 0).
tones = []
for line in open(table):
    words = line.split()
    if len(words) < 5 or not words[0].isdigit():
        continue
    onset, length, hz = map(float, words[1:4])
    if tones and onset - (tones[-1][0] + tones[-1][1]) < 30 and (
            hz == 0 or tones[-1][2] == 0 or abs(hz - tones[-1][2]) < 2.5):
        last = tones[-1]
        tones[-1] = (last[0], onset + length - last[0], last[2] or hz)
    else:
        tones.append((onset, length, hz))
markers = [t for t in tones if abs(t[2] - MARKER_HZ) < 6]

# The parts as the guest logged them: NAME MARKER_MS CUT_MS, each after its marker.
parts = []
for line in open(parts_log):
    name, marker_at, cut_at = line.split()
    parts.append((name, float(marker_at), None if cut_at == "-" else float(cut_at)))
if len(markers) < len(parts) - 1:
    fault("control", f"{len(markers)} markers heard, not {len(parts)}")
    sys.exit()

def part(k):
    """The part's tones (the ones between its marker and the next), and where the recording
    puts a moment of the guest's: the marker's onset plus the time since its marker."""
    name, marker_at, cut_at = parts[k]
    start = markers[k][0] + markers[k][1]
    end = markers[k + 1][0] if k + 1 < len(markers) else float("inf")
    within = [t for t in tones if start < t[0] < end]
    return within, (lambda at: markers[k][0] + (at - marker_at)), cut_at

def pitch_wrong(hz, asked, control_hz):
    """Why the pitch HZ is not the speaker's for ASKED (and the control's, CONTROL_HZ, where it
    was right), or None."""
    kernel = kernel_hz(asked)
    if abs(hz - kernel) > kernel * qemu_share + pitch_hz:
        return f"at {hz:.2f} Hz, not {kernel:.2f}"
    if control_hz is not None and abs(hz - control_hz) > pitch_hz:
        return f"at {hz:.2f} Hz, the control's at {control_hz:.2f}"
    return None

def sweep_strays(who, heard, control=None):
    """A sweep's strays; the tones' pitches, once the control's are known, are judged against
    them as well. Returns the pitches heard right, None for a tone whose pitch strayed."""
    if len(heard) != steps:
        fault(who, f"{len(heard)} tones heard of {steps}")
        return None
    reference = statistics.median(t[0] - 520 * k for k, t in enumerate(heard))
    off = []
    pitches = []
    worst = 0.0
    for k, (onset, length, hz) in enumerate(heard):
        lateness = onset - 520 * k - reference
        worst = max(worst, abs(lateness))
        wrong = [pitch_wrong(hz, 400 + 5 * k, control[k] if control else None)]
        pitches.append(hz if wrong[0] is None else None)
        if abs(lateness) > onset_ms:
            wrong.append(f"{lateness:+.1f} ms off the grid")
        if not 500 - short_ms <= length <= 500 + long_ms:
            wrong.append(f"{length:.1f} ms long")
        wrong = [text for text in wrong if text]
        if wrong:
            off.append((k, ", ".join(wrong)))
    figure(f"{who}: onsets within {worst:.1f} ms of the grid, lengths "
           f"{min(t[1] for t in heard):.1f}-{max(t[1] for t in heard):.1f} ms, pitch within "
           f"{max(abs(t[2] - kernel_hz(400 + 5 * k)) for k, t in enumerate(heard)):.2f} Hz of the "
           f"kernel's; tones off: {', '.join(str(k) for k, _ in off) or 'none'}")
    if len(off) > strays or any(k in (0, steps - 1) for k, _ in off):
        for k, text in off:
            fault(who, f"tone {k} {text}")
    return pitches

def tone_strays(who, heard, hz, ms, control_hz=None):
    """A lone tone's strays; returns its pitch, or None where it strayed."""
    if len(heard) != 1:
        fault(who, f"{len(heard)} tones heard, not one")
        return None
    onset, length, heard_hz = heard[0]
    figure(f"{who}: {length:.1f} ms at {heard_hz:.2f} Hz (the kernel's {kernel_hz(hz):.2f} Hz)")
    wrong = pitch_wrong(heard_hz, hz, control_hz)
    if wrong:
        fault(who, f"the tone sounded {wrong}")
    if not ms - short_ms <= length <= ms + long_ms:
        fault(who, f"the tone sounded for {length:.1f} ms of {ms}")
    return None if wrong else heard_hz

def listing(heard):
    return "; ".join(f"{t[1]:.1f} ms at {t[2]:.2f} Hz" for t in heard) or "nothing"

def control_cut(k, stopped):
    """How far the path moves the end of the control's tone from where its log places it (for
    the stopped worker's row: how much longer than asked the tone is heard)."""
    heard, placed, off_at = part(k)
    if len(heard) != 1 or abs(heard[0][2] - CUT_HZ) >= 6:
        fault("control", f"not its one tone heard, but: {listing(heard)}")
        return None
    onset, length, _ = heard[0]
    moved = onset + length - placed(off_at)
    figure(f"control: its tone ends {moved:+.1f} ms from where its log places the end, "
           f"{length:.1f} ms long")
    if abs(moved) > place_ms:
        fault("control", f"its tone ended {moved:+.1f} ms from where its log places the end")
    return length - STOP_TONE_MS if stopped else moved

def library_cut(k, stopped, moved):
    """How long after its cut the library's tone was heard, against the control's MOVED."""
    heard, placed, signal_at = part(k)
    signal = placed(signal_at)
    sounding = [t for t in heard if t[0] < signal]
    if not sounding:
        fault("library", f"no tone sounded at the signal; heard: {listing(heard)}")
        return
    onset, length, hz = sounding[-1]
    end = onset + length
    cut = onset + STOP_TONE_MS if stopped else signal
    ran_on = k + 1 >= len(markers)  # into the next marker: no silence before it
    figure(f"library: its tone heard from {onset - signal:+.1f} ms of the signal to "
           f"{end - cut:+.1f} ms of the cut" + (", into the next marker" if ran_on else ""))
    if signal - onset < 300:
        fault("library", f"the tone sounded only {signal - onset:.1f} ms before the signal")
    if stopped and signal > onset + STOP_TONE_MS - 100:
        fault("library", f"the worker was stopped {signal - onset:.1f} ms into its "
              f"{STOP_TONE_MS} ms tone, not inside it")
    if end - cut - moved > silent_ms:
        fault("library", f"the speaker sounded until {end - cut:.1f} ms after the cut" +
              (" and on into the next marker" if ran_on else "") +
              f" (the control's end: {moved:+.1f} ms from its place)")
    elif end - cut - moved < -place_ms:
        fault("library", f"the tone ended {cut - end:.1f} ms before the cut")
    later = [t for t in heard if t[0] > onset]
    if later:
        fault("library", f"heard again after the cut: {listing(later)}, from "
              f"{later[0][0] - cut:+.1f} ms")

if row == "sweep":
    sweep_strays("library", part(0)[0], sweep_strays("control", part(1)[0]))
    results = [line.split()[2] for line in open(sweep_log)]
    if results.count("1") != steps:
        fault("library", f"{results.count('1')} of the sweep's {steps} Beeps returned 1")
elif row == "tone":
    control_hz = tone_strays("control", part(1)[0], tone_hz, tone_ms)
    tone_strays("library", part(0)[0], tone_hz, tone_ms, control_hz)
    tone_strays("library", part(2)[0], tone_hz, tone_ms, control_hz)  # at volume 1
    silent = part(3)[0]
    if silent:
        fault("library", f"at volume 0: {listing(silent)}")
else:
    stopped = row == "stop_worker"
    moved = control_cut(0, stopped)
    if moved is not None:
        library_cut(1, stopped, moved)
PY
}

readonly kMeasuredRuns=2 kMostRuns=3
measured=0
for ((attempt = 1; attempt <= kMostRuns && measured < kMeasuredRuns; attempt++)); do
    if play; then
        faults=$(judge) || faults+=$'\n'"library: the run could not be judged"
        if grep -q '^control' <<<"$faults"; then
            echo "run $attempt measures nothing: the control strayed"
        else
            measured=$((measured + 1))
            [ -n "$faults" ] || { echo "$name: passed (run $attempt)"; exit 0; }
            echo "run $attempt: the library strayed"
        fi
        awk '{ print "  " $0 }' <<<"$faults"
        cat "$work/recording.table"
    else
        measured=$((measured + 1))
    fi
done
echo "FAIL: speaker $name strayed in $measured measured run(s) of $((attempt - 1))"
exit 1
