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
#   kill_both     tonebeep and its worker SIGKILLed at once inside a tone: the speaker is left on
#                 until the next call, whose worker turns it off as it opens it; the cut is that
#                 call's return (a tone at volume 0, which sets nothing on the speaker itself)
#
# What is judged, with bounds measured on the control through this path (32 sweeps of 16 tones
# in 11 boots; a tone's onset and end move in steps of about 5 ms, QEMU's audio periods):
# - Pitch: the kernel's frequency for the asked Hz, 1193182 / (1193182 / HZ) in whole divisors,
#   to within QEMU's own rounding (its speaker loops a buffer of whole periods of about 1792
#   samples at 32 kHz: up to half a sample in that, 0.028%) and kPitchHz. The control: within
#   0.24 Hz at 400-475 Hz (0.12 Hz of that QEMU's), 2002.36-2002.37 Hz for 2000 (the kernel's
#   2001.98, QEMU's rendering of it 2002.23).
# - Onsets: each within kOnsetMs of the 520 ms grid through the median tone (the control: -4.0 to
#   +5.8 ms; from its first tone to its last 7798.8-7802.5 ms, 7800 on the grid), so a tone
#   placed late, or a lag that grows from tone to tone, is seen.
# - Lengths: from kLengthShortMs shorter to kLengthLongMs longer than asked (the control: 494.4
#   to 513.1 ms for 500, 304.5-304.8 for 300).
# A dropout of the path (10 ms of silence inside a tone, 5 in 416 tones; up to 40 ms on a loaded
# machine) is bridged: the pieces of one pitch less than 30 ms apart are one tone, and so are
# pieces further apart where the guest's watch of the device (speaker_control --watch: every
# setting anyone writes, in order) saw their pitch set only once in the part. Other strays of
# the path strike one tone now and then, the control's as much as the library's (in 416 tones:
# the pitch 0.46% high 6 times, a tone 20-50 ms short or long 3 times, a stall that moved the
# next tone 35 ms once): a sweep's part may have up to kStrays tones off, but never the first or
# the last, where the service starts and ends. Its first seconds after the boot cut the first tone short in 2 boots of 5: a
# few tones are played before the first part. A run whose control strays measures nothing; the
# library is measured at most twice, in at most three runs, and the row passes once a run is
# clean, as the card tests do.
#
# The cuts: the guest logs on CLOCK_MONOTONIC the moment the control's marker went on before the
# part, and the moment of the signal: sent by the control, which waits until the device reports
# the speaker sounding and sends it 500 ms later (and for kill_both, the next call's return,
# logged by a run of the control just after it). The recording places a moment at the marker's
# onset in it plus the time between the two. The control's own part (its tone set off at a logged
# moment, after its marker) is placed the same way, and shows how far the path moves an off
# against a marker's on: -0.8 to +11.7 ms measured, and it must be within kPlaceMs. The cut is
# the signal; for the stopped worker, the tone's end (its onset in the recording plus its length,
# the control's tone of the same length showing how much longer the path makes it); for
# kill_both, the next call's return. Nothing of the library's may be heard later than kSilentMs
# after the cut, with the control's displacement taken off; its tone must have sounded for a
# while before the signal, the stop must lie inside the tone, and (but for kill_both) the tone
# must not have ended before the cut.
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
    "kill_both    pcspkr"
)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/host_lib.sh
source "$here/host_lib.sh"
usage="speaker_test.sh ROW RIG_DIR TIMED_SWEEP WORKER TONEBEEP LIBTONEBEEP SWEEP_ANALYSE"
card_row_select rows 8 "$usage SPEAKER_CONTROL" "$@"
# shellcheck disable=SC2154 # set by rows_select
read -r name device <<<"$row"
rig=$2 analyse=$7
# shellcheck source=SCRIPTDIR/../../scripts/lib/sound-rig.sh
source "$here/../../scripts/lib/sound-rig.sh"

readonly kSteps=16 kToneMs=300 kToneHz=2000
readonly kPitchHz=0.15 kOnsetMs=7 kLengthShortMs=7 kLengthLongMs=15 kStrays=2
readonly kPlaceMs=20 kSilentMs=100
readonly kBootBoundS=240

work=$(mktemp -d)
trap 'rig_stop; [ -n "${SPEAKER_KEEP:-}" ] || rm -rf "$work"' EXIT

vm_rig_build "$rig" "$3" "$4" "$5" "$6" "$8" || { echo "FAIL: the VM could not be made"; exit 1; }
share=$work/share
mkdir -p "$share"
cp "$here/speaker_guest.sh" "$here/guest_lib.sh" "$share/"
echo "sh /mnt/speaker_guest.sh $name $device $kSteps $kToneMs $kToneHz" >"$share/case.sh"
rig_pulse_start "$work/pulse" || { echo "FAIL: no sound server on the host"; exit 1; }
qemu_args=(-machine pcspk-audiodev=spk
    -audiodev "pa,id=spk,server=unix:$RIG_RUNTIME/native,out.latency=20000")

# One boot, recorded: the guest's log of its parts in $share/parts.log, the recording's tones in
# $work/recording.table.
play() {
    rm -f "$share/parts.log" "$share/sweep.log" "$share/watch.log" "$work/recording.wav"
    local started_s=$SECONDS ran=0
    rig_record_start "$work/recording.wav" || { echo "FAIL: the recorder did not start"; return 1; }
    vm_rig_run "$rig" "$share" "$kBootBoundS" "${qemu_args[@]}" || ran=$?
    rig_record_stop
    card_guest_said "$share" "$ran" "$started_s" || return 1
    "$analyse" --table "$work/recording.wav" >"$work/recording.table" || true
}

# The judgement of one run: prints "control: ..." lines for the control's strays, "library: ..."
# for the library's, and its figures on standard error.
judge() {
    python3 - "$name" "$work/recording.table" "$share/parts.log" "$share/sweep.log" \
        "$share/watch.log" "$kSteps" "$kToneMs" "$kToneHz" "$kPitchHz" "$kOnsetMs" "$kLengthShortMs" \
        "$kLengthLongMs" "$kStrays" "$kPlaceMs" "$kSilentMs" <<'PY'
import statistics, sys

(row, table, parts_log, sweep_log, watch_log, steps, tone_ms, tone_hz, pitch_hz, onset_ms, short_ms,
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

# The parts as the guest logged them, each after its marker: NAME MARKER_MS [SIGNAL_MS [CUT_MS]].
parts = []
for line in open(parts_log):
    name, *moments = line.split()
    parts.append((name, *map(float, moments), None, None))
# The speaker's settings as the guest watched them, in order, split at each marker's: the
# pitches set (not 0, not the marker's) after each marker.
settings = [[]]
for line in open(watch_log):
    words = line.split()
    if len(words) == 2 and words[0] == "tone" and words[1].isdigit():
        hz = int(words[1])
        if hz == MARKER_HZ:
            settings.append([])
        elif hz:
            settings[-1].append(hz)
set_after = settings[1:]
if len(set_after) < len(parts) - 1:
    fault("control", f"the guest's watch saw {len(set_after)} markers, not {len(parts)}")
    sys.exit()
if len(markers) < len(parts) - 1:
    fault("control", f"{len(markers)} markers heard, not {len(parts)}")
    sys.exit()

def part(k):
    """The part's tones (the ones between its marker and the next), where the recording puts
    a moment of the guest's (the marker's onset plus the time since its marker), and the part's
    signal and cut as logged."""
    name, marker_at, signal_at, cut_at = parts[k][:4]
    start = markers[k][0] + markers[k][1]
    end = markers[k + 1][0] if k + 1 < len(markers) else float("inf")
    within = [t for t in tones if start < t[0] < end]
    placed = lambda at: markers[k][0] + (at - marker_at)
    # Pieces of one pitch further apart are one tone too where that pitch was set once in the
    # part: the path dropped the sound between them.
    def set_once(hz):
        return sum(abs(hz - kernel_hz(asked)) < 2.5 for asked in set_after[k]) == 1
    joined = []
    for t in within:
        last = joined[-1] if joined else None
        if last and abs(t[2] - last[2]) < 2.5 and set_once(t[2]):
            joined[-1] = (last[0], t[0] + t[1] - last[0], last[2])
        else:
            joined.append(t)
    return joined, placed, signal_at, cut_at

def pitch_wrong(hz, asked):
    """Why the pitch HZ is not the speaker's for ASKED, or None."""
    kernel = kernel_hz(asked)
    if abs(hz - kernel) > kernel * qemu_share + pitch_hz:
        return f"at {hz:.2f} Hz, not {kernel:.2f}"
    return None

def sweep_strays(who, heard):
    if len(heard) != steps:
        fault(who, f"{len(heard)} tones heard of {steps}")
        return
    reference = statistics.median(t[0] - 520 * k for k, t in enumerate(heard))
    off = []
    worst = 0.0
    for k, (onset, length, hz) in enumerate(heard):
        lateness = onset - 520 * k - reference
        worst = max(worst, abs(lateness))
        wrong = [pitch_wrong(hz, 400 + 5 * k)]
        if abs(lateness) > onset_ms:
            wrong.append(f"{lateness:+.1f} ms off the grid")
        if not 500 - short_ms <= length <= 500 + long_ms:
            wrong.append(f"{length:.1f} ms long")
        wrong = [text for text in wrong if text]
        if wrong:
            off.append((k, ", ".join(wrong)))
    span = heard[-1][0] - heard[0][0]
    figure(f"{who}: onsets within {worst:.1f} ms of the grid (the first to the last "
           f"{span:.1f} ms, {520 * (steps - 1)} on it; from the second on, "
           f"{(heard[-1][0] - heard[1][0]) / (steps - 2):.2f} ms a step), lengths "
           f"{min(t[1] for t in heard):.1f}-{max(t[1] for t in heard):.1f} ms, pitch within "
           f"{max(abs(t[2] - kernel_hz(400 + 5 * k)) for k, t in enumerate(heard)):.2f} Hz of the "
           f"kernel's; tones off: {', '.join(str(k) for k, _ in off) or 'none'}")
    if len(off) > strays or any(k in (0, steps - 1) for k, _ in off):
        for k, text in off:
            fault(who, f"tone {k} {text}")

def tone_strays(who, heard, hz, ms):
    if len(heard) != 1:
        fault(who, f"{len(heard)} tones heard, not one")
        return
    onset, length, heard_hz = heard[0]
    figure(f"{who}: {length:.1f} ms at {heard_hz:.2f} Hz (the kernel's {kernel_hz(hz):.2f} Hz)")
    wrong = pitch_wrong(heard_hz, hz)
    if wrong:
        fault(who, f"the tone sounded {wrong}")
    if not ms - short_ms <= length <= ms + long_ms:
        fault(who, f"the tone sounded for {length:.1f} ms of {ms}")

def listing(heard):
    return "; ".join(f"{t[1]:.1f} ms at {t[2]:.2f} Hz" for t in heard) or "nothing"

def control_cut(k, stopped):
    """How far the path moves the end of the control's tone from where its log places it (for
    the stopped worker's row: how much longer than asked the tone is heard)."""
    heard, placed, off_at, _ = part(k)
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
    """How long after its cut the library's part was still heard, against the control's MOVED."""
    heard, placed, signal_at, cut_at = part(k)
    signal = placed(signal_at)
    sounding = [t for t in heard if t[0] < signal]
    if not sounding:
        fault("library", f"no tone sounded at the signal; heard: {listing(heard)}")
        return
    onset = sounding[-1][0]
    if cut_at is not None:
        cut = placed(cut_at)
    else:
        cut = onset + STOP_TONE_MS if stopped else signal
    last = max(t[0] + t[1] for t in heard)
    ran_on = k + 1 >= len(markers)  # into the next marker: no silence before it
    later = [t for t in heard if t[0] > onset]
    figure(f"library: its tone heard from {onset - signal:+.1f} ms of the signal, the last "
           f"sound to {last - cut:+.1f} ms of the cut" + (", into the next marker" if ran_on else "") +
           (f"; after the tone: {listing(later)}" if later else ""))
    if signal - onset < 300:
        fault("library", f"the tone sounded only {signal - onset:.1f} ms before the signal")
    if stopped and signal > onset + STOP_TONE_MS - 100:
        fault("library", f"the worker was stopped {signal - onset:.1f} ms into its "
              f"{STOP_TONE_MS} ms tone, not inside it")
    if last - cut - moved > silent_ms:
        fault("library", f"the speaker sounded until {last - cut:.1f} ms after the cut" +
              (" and on into the next marker" if ran_on else "") +
              f" (the control's end: {moved:+.1f} ms from its place); heard: {listing(heard)}")
    elif last - cut - moved < -place_ms and cut_at is None:
        fault("library", f"the tone ended {cut - last:.1f} ms before the cut")

if row == "sweep":
    sweep_strays("control", part(1)[0])
    sweep_strays("library", part(0)[0])
    results = [line.split()[2] for line in open(sweep_log)]
    if results.count("1") != steps:
        fault("library", f"{results.count('1')} of the sweep's {steps} Beeps returned 1")
elif row == "tone":
    tone_strays("control", part(1)[0], tone_hz, tone_ms)
    tone_strays("library", part(0)[0], tone_hz, tone_ms)
    tone_strays("library", part(2)[0], tone_hz, tone_ms)  # at volume 1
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
