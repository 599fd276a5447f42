# The speaker tests' side in the guest (busybox sh), from the share: loads the PC speaker's
# driver and its event device (no sound card: the library's automatic choice is the speaker),
# makes the device's by-path name as udev would, and plays a row's parts, each after a marker
# tone of the control's, logging in /mnt/parts.log each part's marker and its moments on
# CLOCK_MONOTONIC: "PART MARKER_MS [SIGNAL_MS [CUT_MS]]". SIGNAL_MS: in a library's part, when
# its signal was sent; in a control's, when its tone went off. CUT_MS: when the speaker must be
# off by, where that is not the signal (where both of the library's processes were killed: the
# next call's return). Each wait is bounded; whatever was started is ended.
#
# Usage: sh /mnt/speaker_guest.sh ROW DEVICE STEPS TONE_MS TONE_HZ
#   ROW: sweep, tone, kill_program, kill_worker, stop_worker, interrupt or kill_both (speaker_test.sh says
#   what each plays); DEVICE: what the library's tones name with -e: by-path, pcspkr, event (the
#   speaker's /dev/input/eventN) or none (the automatic choice).
set -eu
row=$1 device=$2 steps=$3 tone_ms=$4 tone_hz=$5
export PATH=/bin:/usr/bin HOME=/root
mkdir -p "$HOME"
bin=/opt/tonesweep
export TONEBEEP_WORKER=$bin/tonebeep-worker LD_LIBRARY_PATH=$bin
# The marker before each part (a pitch no part plays) and the silence after it.
marker_hz=1500 marker_ms=200 marker_silence_ms=300
# The tone the kill rows cut, and how long it sounds before the cut; the stopped worker's tone.
cut_hz=600 cut_after_ms=500 stop_tone_ms=1000

# bounded: from the share, beside this script.
# shellcheck source=SCRIPTDIR/guest_lib.sh
. /mnt/guest_lib.sh
gone() { ! kill -0 "$1" 2>/dev/null; }
started=
finish() {
    for pid in $started $(pidof tonebeep-worker || true); do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap finish EXIT

modprobe pcspkr
modprobe evdev
speaker_node() {
    for sys in /sys/class/input/event*; do
        [ "$(cat "$sys/device/name" 2>/dev/null)" = "PC Speaker" ] || continue
        [ -c "/dev/input/${sys##*/}" ] && echo "/dev/input/${sys##*/}" && return 0
    done
    return 1
}
bounded 20 "the speaker's event device" speaker_node
node=$(speaker_node)
mkdir -p /dev/input/by-path
ln -sf "../${node##*/}" /dev/input/by-path/platform-pcspkr-event-spkr
[ ! -e /proc/asound/cards ] || ! grep -q '^ *[0-9]' /proc/asound/cards ||
    { echo "a sound card is here: the automatic choice would not be the speaker"; exit 1; }
case $device in
by-path) choice="-e /dev/input/by-path/platform-pcspkr-event-spkr" ;;
pcspkr) choice="-e pcspkr" ;;
event) choice="-e $node" ;;
none) choice= ;;
esac
echo "the speaker: $node; the library's tones take '${choice:-no -e}'"

: >/tmp/parts.log
# The path to the recording settles in its first seconds (a tone cut short, a pitch off, seen in
# the first one after the boot): a few tones before any part, at a pitch no part plays.
$bin/speaker_control --gap 20 "$node" 300:500 300:500 300:500 300:500 >/dev/null
# Every setting of the speaker from here on, whoever writes it, in order: the judge tells by it a
# tone the recording's path broke up from one set twice.
$bin/speaker_control --watch "$node" >/tmp/watch.log &
watcher=$!
started="$watcher"
# A control's run: its log kept as /tmp/control.log.
control() { $bin/speaker_control "$@" >/tmp/control.log; }
# When the log's first CHANGE (on or off) was written, on CLOCK_MONOTONIC.
logged() {  # CHANGE
    awk -v change="$1" '$1 == "start" { start = $2 }
        $1 == change && !done { printf "%.3f", start + $(NF - 1) + $NF; done = 1 }' /tmp/control.log
}
marker() {  # PART
    control "$node" "$marker_hz:$marker_ms" "0:$marker_silence_ms"
    marker_at=$(logged on)
    part=$1
}
log_part() {  # [SIGNAL_MS [CUT_MS]]
    echo "$part $marker_at $*" >>/tmp/parts.log
}
# The library's tonebeep for a cut, started as a terminal's foreground job: its pid (and process
# group) in $program.
cut_tone() {  # MS [OPTION...]
    ms=$1
    shift
    # shellcheck disable=SC2086 # the choice is its option and its value, or nothing
    $bin/speaker_control --foreground $bin/tonebeep $choice -f $cut_hz -l "$ms" "$@" \
        2>/tmp/cut.verbose &
    program=$!
    started="$program $started"
}
# The signal sent once the library's tone has sounded for a while; its moment in $signal_at.
# The worker is found by its name then: the program's child forks it and exits.
cut() {  # SIGNAL PID|NAME[,PID|NAME...]
    control --signal "$1" "$2" --sounding-for "$cut_after_ms" "$node" "0:1000"
    signal_at=$(awk '$1 == "start" { print $2 }' /tmp/control.log)
}
ended() {  # WHAT SECONDS: the library's program has ended within SECONDS; its status said
    if bounded "$2" "the program to end ($1)" gone "$program"; then
        status=0
        wait "$program" || status=$?
        echo "$1: tonebeep ended with status $status"
    else
        echo "$1: tonebeep still runs"
    fi
}

case $row in
sweep)
    marker sweep
    log_part
    # The log goes to memory first: a write to the share is a round trip to the host.
    $bin/timed_sweep /tmp/sweep.log "$steps"
    cp /tmp/sweep.log /mnt/sweep.log
    marker sweep.control
    log_part
    tones=
    k=0
    while [ "$k" -lt "$steps" ]; do
        tones="$tones $((400 + 5 * k)):500"
        k=$((k + 1))
    done
    # shellcheck disable=SC2086 # one word a tone
    control --gap 20 "$node" $tones
    ;;
tone)
    marker tone
    log_part
    # shellcheck disable=SC2086 # the choice is its option and its value, or nothing
    $bin/tonebeep --verbose $choice -f "$tone_hz" -l "$tone_ms" 2>/tmp/tone.verbose ||
        { echo "the tone failed:"; cat /tmp/tone.verbose; exit 1; }
    grep -q "tonebeep: the output: the PC speaker" /tmp/tone.verbose ||
        { echo "the tone's output was not the PC speaker:"; cat /tmp/tone.verbose; exit 1; }
    marker tone.control
    log_part
    control "$node" "$tone_hz:$tone_ms"
    # The speaker has one level: any volume but 0 sounds it, 0 leaves it silent.
    for volume in 1 0; do
        marker "tone.volume$volume"
        log_part
        # shellcheck disable=SC2086
        $bin/tonebeep $choice --volume "$volume" -f "$tone_hz" -l "$tone_ms" ||
            { echo "the tone at volume $volume failed"; exit 1; }
    done
    ;;
kill_program | kill_worker | interrupt | kill_both)
    marker cut.control
    control "$node" "$cut_hz:1500" 0:500
    log_part "$(logged off)"
    marker cut
    if [ "$row" = interrupt ]; then cut_tone 10000; else cut_tone 3000; fi
    case $row in
    kill_program) cut KILL "$program" ;;
    kill_worker) cut KILL tonebeep-worker ;;
    interrupt) cut INT "-$program" ;;  # a Ctrl+C: to the foreground job's process group
    kill_both) cut KILL "$program,tonebeep-worker" ;;
    esac
    ended "$row" 10
    if [ "$row" = kill_both ]; then
        # Nobody is left to turn the speaker off: the next call's worker does as it opens it (a
        # tone at volume 0 sets nothing on the speaker itself).
        # shellcheck disable=SC2086
        $bin/tonebeep $choice --volume 0 -f "$cut_hz" -l 100 || echo "kill_both: the next call failed"
        control "$node" 0:0
        log_part "$signal_at" "$(awk '$1 == "start" { print $2 }' /tmp/control.log)"
    else
        log_part "$signal_at"
    fi
    ;;
stop_worker)
    # The cut is the tone's end, with its worker stopped inside it until well after it.
    marker cut.control
    control "$node" "$cut_hz:$stop_tone_ms" 0:500
    log_part "$(logged off)"
    marker cut
    cut_tone "$stop_tone_ms" --verbose
    cut STOP tonebeep-worker
    log_part "$signal_at"
    ended "$row" 10
    sed 's/^/stop_worker: /' /tmp/cut.verbose
    sleep 1
    ;;
esac
marker end
log_part
# A control's run writes a report, which hands the watch the last settings.
control "$node" 0:0
sleep 0.2
kill -TERM "$watcher"
wait "$watcher" || echo "the watch of the speaker failed"
cp /tmp/parts.log /mnt/parts.log
cp /tmp/watch.log /mnt/watch.log
