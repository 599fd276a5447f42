#!/usr/bin/env bash
# The tone service under faults of the sound stack. Each case starts its own private PulseAudio
# (or none), runs the sweep, injects its fault by process id and checks that the sweep still
# ends with the expected status, prints nothing, stays within its time bounds, leaves no process
# behind and, where a recording is kept, that it sounds as it should.
#
# Usage: fault_test.sh CASE TONESWEEP TIMED_SWEEP SWEEP_ANALYSE
#        fault_test.sh --list
set -euo pipefail

# One case per row.
#   program  sweep: the real program; timed[:STEPS]: the same calls with each Beep's time logged;
#            tonebeep:ARGS: the command, with ARGS split at commas
#   start    how the program is started: plain, closed (stdin, stdout and stderr closed),
#            big_env, many_args, interruptible (SIGINT at its default, in a process group of
#            its own as a terminal would start it), fifty (fifty copies at once; the status is
#            how many of them failed)
#   fault    none, freeze (SIGSTOP, never continued), kill (SIGKILL), restart (SIGKILL, then a
#            new server on the same socket), int_group (SIGINT to the program's process group),
#            int_pid (SIGINT to the program alone); or a stall of the program itself, stopped
#            (SIGSTOP) and continued MS later, as a busy machine or Ctrl+Z and fg do:
#            stall_group:MS (the program and its worker), stall_main:MS (the program alone),
#            stall_worker:MS (the worker alone)
#   at       when: start (before the program starts), beep:N+MS (MS after Beep N returned, as
#            the program's own log says), ms:MS (MS after the program was started)
#   status   the exit status a shell reports
#   max_s    bound on the whole run
CASES=(
    # name                 server program  start         fault     at             status max_s
    "no_server             none   sweep    plain         none      start          0      8"
    "closed_streams        none   sweep    closed        none      start          0      8"
    "big_environment       none   sweep    big_env       none      start          0      8"
    "many_arguments        none   sweep    many_args     none      start          0      8"
    "closed_streams_play   pulse  timed:6  closed        none      start          0      12"
    "frozen_before_start   pulse  timed    plain         freeze    start          0      170"
    "frozen_between_tones  pulse  timed    plain         freeze    beep:3+0       0      170"
    "frozen_mid_tone       pulse  timed    plain         freeze    beep:3+250     0      170"
    "killed_mid_tone       pulse  timed    plain         kill      beep:3+250     0      20"
    "restarted             pulse  timed:30 plain         restart   beep:3+250     0      70"
    # Interrupted 80 ms into the third tone's Beep: the second tone is still being heard.
    "interrupted_group     pulse  timed:8  interruptible int_group beep:1+100     130    10"
    "interrupted_pid       pulse  timed:8  interruptible int_pid   beep:1+100     130    10"
    # Stalls, placed from the Beeps' log: Beep 3 returns, its pause is 20 ms, Beep 4 returns
    # about 520 ms after Beep 3 did.
    "stall_tone_return     pulse  timed:7  plain         stall_main:150   beep:3+420  0  12"
    "stall_both_return     pulse  timed:7  plain         stall_group:150  beep:3+445  0  12"
    "stall_both_pause      pulse  timed:7  plain         stall_group:150  beep:3+5    0  12"
    "stall_worker_tone     pulse  timed:7  plain         stall_worker:150 beep:3+420  0  12"
    "stall_worker_pause    pulse  timed:7  plain         stall_worker:150 beep:3+5    0  12"
    "long_stop_early       pulse  timed:7  plain         stall_group:3000 beep:3+50   0  15"
    "long_stop             pulse  timed:7  plain         stall_group:3000 beep:3+450  0  15"
    # A long tone interrupted: its sound ends with the program, not with the tone.
    "interrupted_long_tone pulse  tonebeep:-f,700,-l,8000 interruptible int_group ms:1500 130 10"
    # Fifty programs at once, more than the server mixes at a time: every one plays.
    "fifty_at_once         pulse  tonebeep:-l,50,-r,5     fifty         none      start  0   20"
)

# Every Beep of 500 ms returns within this, whatever the server does: its duration and 1 s.
readonly kBeepBoundMs=1500
# After a stall that leaves the stream running, every onset stays this close to its place on the
# sweep's 520 ms grid.
readonly kGridToleranceMs=1
# After a stop, the first tone is at most this much later than one called at the continue.
readonly kPromptMs=250
# A Beep against a server that is gone fails at about this speed or faster.
readonly kFastFailureMs=250
# After Ctrl+C: how soon the program, its worker and its stream must be gone.
readonly kInterruptBoundMs=1000
# How far the recording's clock and the program's log may disagree about the moment of SIGINT:
# the log's whole milliseconds and the time from the launch to the program's first call.
readonly kInterruptPlacementMs=5

source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select CASES "$@"
if [ $# -ne 5 ]; then
    echo "usage: fault_test.sh CASE TONESWEEP TIMED_SWEEP SWEEP_ANALYSE TONEBEEP | --list" >&2
    exit 2
fi
case_name=$1 tonesweep=$2 timed_sweep=$3 analyse=$4 tonebeep=$5
read -r _ server program start fault at want_status max_s <<<"$row"

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"

work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    # A frozen server has to run again to hear that it should end.
    if [ -n "$RIG_PULSE_PID" ]; then
        kill -CONT "$RIG_PULSE_PID" 2>/dev/null || true
    fi
    rig_stop
    rm -rf "$work"
}
trap cleanup EXIT

fail=0
failed() {
    echo "FAIL: $*"
    fail=1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The sound stack.
if [ "$server" = none ]; then
    # ALSA's default leads to a socket nobody listens on.
    rig_no_server "$work"
else
    rig_pulse_start "$work/rig"
    rig_record_start "$work/before.wav"
fi

# The command.
steps=100
case $program in
sweep) command=("$tonesweep") ;;
timed) command=("$timed_sweep" "$work/beeps.log") ;;
timed:*)
    steps=${program#timed:}
    command=("$timed_sweep" "$work/beeps.log" "$steps")
    ;;
tonebeep:*)
    IFS=, read -r -a tonebeep_args <<<"${program#tonebeep:}"
    command=("$tonebeep" "${tonebeep_args[@]}")
    ;;
esac
case $start in
big_env)
    # About 600 KB: many variables, a few long ones, odd names and values.
    filler=()
    for ((i = 0; i < 2000; i++)); do
        printf -v value '%0250d' "$i"
        filler+=("TONESWEEP_FILLER_$i=$value")
    done
    filler+=("LONG=$(head -c 100000 /dev/zero | tr '\0' x)" "EMPTY=" "SPACES=a b  c"
        "BYTES="$'\xff\xfe')
    command=(env "${filler[@]}" "${command[@]}")
    ;;
many_args)
    for ((i = 0; i < 20000; i++)); do
        command+=("argument-$i")
    done
    command+=("" "-" "--" "--help" "900" "two words" $'\xff\xfe' "%s%n"
        "$(head -c 100000 /dev/zero | tr '\0' y)")
    ;;
interruptible)
    # A background job of a script starts with SIGINT ignored; a terminal's would not.
    command=(env --default-signal=INT "${command[@]}")
    ;;
fifty)
    # shellcheck disable=SC2016 # expanded by the inner shell
    command=(bash -c 'for ((i = 0; i < 50; i++)); do "$@" & done
        failed=0
        for job in $(jobs -p); do wait "$job" || failed=$((failed + 1)); done
        exit "$failed"' fifty "${command[@]}")
    ;;
esac

# Every run gets a session of its own: whatever it leaves running is found by the session id.
if [ "$fault" = freeze ] && [ "$at" = start ]; then
    kill -STOP "$RIG_PULSE_PID"
fi
started_ms=$(now_ms)
if [ "$start" = closed ]; then
    setsid "${command[@]}" <&- >&- 2>&- &
else
    setsid "${command[@]}" </dev/null >"$work/stdout" 2>"$work/stderr" &
fi
pid=$!

# Waits for the moment the row names; a wait that runs out fails the row there.
sleep_ms() { sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; }
case $at in
start) ;;
beep:*)
    spec=${at#beep:}
    step=${spec%+*}
    logged=
    for ((i = 0; i < 3000; i++)); do
        [ -f "$work/beeps.log" ] && [ "$(wc -l <"$work/beeps.log")" -gt "$step" ] &&
            { logged=1; break; }
        sleep 0.003
    done
    if [ -z "$logged" ]; then
        failed "Beep $step did not return within 9 s, so the fault was not injected"
        echo "$case_name: no fault injected"
        exit 1
    fi
    sleep_ms "${spec#*+}"
    ;;
ms:*)
    sleep_ms "$((${at#ms:} - ($(now_ms) - started_ms)))"
    ;;
esac

# The fault.
fault_ms=$(now_ms)
session=$pid
case $fault in
none) ;;
freeze) [ "$at" = start ] || kill -STOP "$RIG_PULSE_PID" ;;
kill | restart)
    kill -KILL "$RIG_PULSE_PID"
    wait "$RIG_PULSE_PID" 2>/dev/null || true
    if [ "$fault" = restart ]; then
        rig_record_stop  # it ended with its server
        sleep 0.3        # the sweep goes on meanwhile, failing fast
        # Failing tones go by in 20 ms each: hold the program while the server comes back, so
        # that a slow start on a busy machine cannot outlast the sweep.
        kill -STOP -- "-$pid"
        restart_ms=$(now_ms)
        rig_pulse_start "$work/rig"
        rig_record_start "$work/after.wav"
        kill -CONT -- "-$pid"
    fi
    ;;
int_group) kill -INT -- "-$pid" ;;
int_pid) kill -INT "$pid" ;;
stall_*)
    stall_ms=${fault#*:}
    case $fault in
    stall_group:*) target=(-- "-$pid") ;;
    stall_main:*) target=("$pid") ;;
    stall_worker:*) target=("$(pgrep -s "$pid" -x tonebeep-worker)") ;;
    esac
    kill -STOP "${target[@]}"
    sleep_ms "$stall_ms"
    kill -CONT "${target[@]}"
    stall_ms=$(($(now_ms) - fault_ms))
    ;;
esac

status=0
wait "$pid" || status=$?
ended_ms=$(now_ms)
pid=
measured="status=$status wall_ms=$((ended_ms - started_ms)) fault_at_ms=$((fault_ms - started_ms))"

# What every case must hold.
[ "$status" -eq "$want_status" ] || failed "exit status $status, expected $want_status"
((ended_ms - started_ms <= max_s * 1000)) || failed "the run took over $max_s s"
if [ "$start" != closed ]; then
    [ ! -s "$work/stdout" ] || failed "wrote to stdout: $(head -c 300 "$work/stdout")"
    [ ! -s "$work/stderr" ] || failed "wrote to stderr: $(head -c 300 "$work/stderr")"
fi
# Nothing of the run's session keeps running, and a server that still answers holds no stream of
# ours.
leftovers() {
    rig_running -s "$session"
    case $server-$fault in
    pulse-freeze | pulse-kill) ;;
    pulse-*) pactl list short sink-inputs ;;
    esac
}
for ((i = 0; i < kInterruptBoundMs / 20; i++)); do
    [ -z "$(leftovers)" ] && break
    sleep 0.02
done
gone_ms=$(now_ms)
left=$(leftovers)
[ -z "$left" ] || failed "left behind a second after the end: $left"

# A recording's tones, one line each: onset_ms length_ms frequency_hz.
tones_of() {
    "$analyse" --table "$1" | awk '
        { tone = $1; onset_ms = $2; length_ms = $3; frequency_hz = $4 }
        # A row of a tone begins with its number; the heading and the figures line do not.
        NF >= 5 && tone ~ /^[0-9]+$/ { print onset_ms, length_ms, frequency_hz }'
}

# The Beeps' log, one line a Beep: step, frequency_hz, result (1: played), start_ms (since the
# program started), took_ms. Every step made, none over the bound.
if [ "${program%%:*}" = timed ]; then
    made=$(wc -l <"$work/beeps.log")
    played=$(awk '{ result = $3 } result == 1' "$work/beeps.log" | wc -l)
    slowest=$(awk '
        { took_ms = $5 }
        took_ms > slowest { slowest = took_ms }
        END { print slowest + 0 }' "$work/beeps.log")
    measured+=" beeps=$made played=$played slowest_beep_ms=$slowest"
    [ "$start" = interruptible ] || [ "$made" -eq "$steps" ] || failed "$made of $steps Beeps made"
    ((slowest <= kBeepBoundMs + ${stall_ms:-0})) || failed "a Beep took $slowest ms"
fi

case $start-$fault in
closed-none)
    if [ "$server" = pulse ]; then
        sleep 0.3  # the last tone's tail reaches the recorder
        rig_record_stop
        heard=$(tones_of "$work/before.wav" | wc -l)
        measured+=" recorded_tones=$heard"
        [ "$played" -eq "$steps" ] || failed "$played of $steps tones played"
        [ "$heard" -eq "$steps" ] || failed "$heard of $steps tones recorded"
    fi
    ;;
*-freeze)
    [ "$at" = start ] || [ "$played" -gt "$step" ] || failed "tones before the freeze did not play"
    ;;
*-kill)
    # From the step after the one the kill cut short, every Beep fails fast.
    slow_after=$(awk -v from=$((step + 2)) '
        { step = $1; took_ms = $5 }
        step >= from && took_ms > slowest { slowest = took_ms }
        END { print slowest + 0 }' "$work/beeps.log")
    measured+=" slowest_beep_after_kill_ms=$slow_after"
    ((slow_after <= kFastFailureMs)) || failed "a Beep after the kill took $slow_after ms"
    ((ended_ms - fault_ms <= 15000)) ||
        failed "the sweep took $((ended_ms - fault_ms)) ms to end after the kill"
    ;;
*-restart)
    sleep 0.3
    rig_record_stop
    # Tones played by the new server: those whose Beep answered success after it was started (the
    # old one was gone 300 ms before). A Beep begun just before the program was held plays its
    # tone once the program goes on. The recorder may miss the first of them.
    since_ms=$((restart_ms - started_ms))
    awk -v since="$since_ms" '
        { frequency_hz = $2; result = $3; returned_ms = $4 + $5 }
        result == 1 && returned_ms >= since { print frequency_hz }' "$work/beeps.log" \
        >"$work/played_after"
    # Heard in whole Hz, as the log has them.
    tones_of "$work/after.wav" | awk '{ frequency_hz = $3; printf "%.0f\n", frequency_hz }' \
        >"$work/heard_after"
    played_after=$(wc -l <"$work/played_after")
    heard_after=$(wc -l <"$work/heard_after")
    measured+=" played_after_restart=$played_after recorded_after_restart=$heard_after"
    ((played_after >= 10)) || failed "only $played_after tones played after the restart"
    ((heard_after >= played_after - 2)) ||
        failed "only $heard_after of $played_after tones recorded"
    # What was heard is the end of what played: the rest of the sweep, rising to 895 Hz.
    tail -n "$heard_after" "$work/played_after" | cmp -s - "$work/heard_after" ||
        failed "recorded $(tr '\n' ' ' <"$work/heard_after")" \
            "after playing $(tr '\n' ' ' <"$work/played_after")"
    last_hz=$((400 + 5 * (steps - 1)))
    [ "$(tail -n1 "$work/heard_after")" = "$last_hz" ] ||
        failed "the sweep did not reach its last tone, $last_hz Hz"
    ;;
*-stall_*)
    measured+=" stall_ms=$stall_ms"
    [ "$played" -eq "$steps" ] || failed "$played of $steps Beeps returned success"
    sleep 0.5  # the last tone's tail reaches the recorder
    rig_record_stop
    tones_of "$work/before.wav" >"$work/heard"
    [ "$(wc -l <"$work/heard")" -eq "$steps" ] ||
        failed "$(wc -l <"$work/heard") of $steps tones recorded"
    # Each tone's distance from its place on the sweep's grid through the first tone, and, after
    # a stop the stream could not cover, through the first tone after it.
    grid_args=(--grid --tolerance-ms "$kGridToleranceMs")
    ((stall_ms > 1000)) && grid_args+=(--resume-after-ms "$stall_ms")
    "$analyse" "${grid_args[@]}" "$work/before.wav" >"$work/grid" || true
    measured+=" $(grep -v '^FAIL' "$work/grid")"
    while read -r line; do failed "${line#FAIL: }"; done < <(grep '^FAIL' "$work/grid" || true)
    if grep -q '^FAIL' "$work/grid"; then
        # What a rare miss needs to be told apart: the onsets heard, and the calls made.
        echo "heard (onset ms, length ms, Hz):"
        cat "$work/heard"
        echo "Beeps (step, Hz, result, start ms, took ms):"
        cat "$work/beeps.log"
    fi
    if [ "$stall_ms" -gt 1000 ]; then
        # Continued at once: the first tone after the stop is heard as soon after the program
        # goes on as a tone called then would be. The recording's clock is the program's shifted
        # by the time from an on-time call (Beep 1) to its onset, the tone service's latency.
        called_ms=$(awk '{ step = $1; start_ms = $4 } step == 1 { print start_ms }' \
            "$work/beeps.log")
        late_ms=$(awk -v continued_ms=$((fault_ms - started_ms + stall_ms)) \
            -v called_ms="$called_ms" '
            { onset_ms = $1 }
            # Tone 1, on time: its onset less its call is the shift between the clocks.
            NR == 2 { shift_ms = onset_ms - called_ms }
            # A tone more than a second after the one before is the first after the stop.
            NR > 1 && onset_ms - last_onset_ms > 1000 {
                printf "%.0f", onset_ms - (continued_ms + shift_ms) }
            { last_onset_ms = onset_ms }' "$work/heard")
        measured+=" late_after_continue_ms=${late_ms:-none}"
        [ -n "$late_ms" ] && ((late_ms <= kPromptMs)) ||
            failed "the sweep did not go on promptly after the stop (${late_ms:-no gap} ms late)"
    fi
    ;;
interruptible-int_*)
    if [ "${program%%:*}" = tonebeep ]; then
        # No log of the calls: the tone began after the program did, so it may sound at most as
        # long as the program ran up to the interrupt, and the worker's reaction after it.
        sleep 0.3
        rig_record_stop
        read -r _ length_ms _ < <(tones_of "$work/before.wav" | tail -n1)
        until_sigint_ms=$((fault_ms - started_ms))
        measured+=" tone_ms=${length_ms:-none} sigint_after_ms=$until_sigint_ms"
        [ -n "${length_ms:-}" ] || failed "no tone recorded"
        awk -v heard="${length_ms:-0}" -v most="$((until_sigint_ms + kInterruptPlacementMs))" \
            'BEGIN { exit !(heard <= most) }' ||
            failed "the tone sounded $length_ms ms, past the interrupt $until_sigint_ms ms in"
        echo "$case_name: $measured"
        exit "$fail"
    fi
    ((ended_ms - fault_ms <= kInterruptBoundMs)) ||
        failed "ended $((ended_ms - fault_ms)) ms after SIGINT"
    measured+=" ended_after_sigint_ms=$((ended_ms - fault_ms))"
    measured+=" all_gone_after_ms=$((gone_ms - fault_ms))"
    # Keep listening for a second after the interrupt: nothing may sound after it.
    listen_ms=$((fault_ms + 1000 - $(now_ms)))
    ((listen_ms <= 0)) || sleep_ms "$listen_ms"
    rig_record_stop
    tones_of "$work/before.wav" >"$work/heard"
    if [ ! -s "$work/heard" ]; then
        failed "no tone recorded before the interrupt"
        echo "$case_name: $measured"
        exit 1
    fi
    # The recording's clock against the program's: the first tone ends in the recording the
    # service's latency after its Beep returned. The moment of SIGINT then has its place in the
    # recording, and every tone asked for up to it, and nothing after, may be heard: the tone
    # playing at the interrupt is cut there, not played out from the queue.
    read -r sigint_rec_ms last_end_ms < <(awk -v sigint_ms="$((fault_ms - started_ms))" '
        # The log of the Beeps, read first: when Beep 0 returned, on the clock of the program.
        FNR == NR { step = $1; if (step == 0) returned_ms = $4 + $5; next }
        # Then the tones heard.
        { onset_ms = $1; length_ms = $2; end_ms = onset_ms + length_ms }
        # The first one ends the latency of the service after Beep 0 returned.
        FNR == 1 { shift_ms = end_ms - returned_ms }
        # The moment of SIGINT on the clock of the recording, and where the last tone ends.
        END { printf "%.0f %.0f\n", sigint_ms + shift_ms, end_ms }' "$work/beeps.log" "$work/heard")
    read -r _ _ frequency_hz < <(tail -n1 "$work/heard")
    measured+=" tones=$(wc -l <"$work/heard") last_tone_hz=$frequency_hz"
    measured+=" last_sound_after_sigint_ms=$((last_end_ms - sigint_rec_ms))"
    ((last_end_ms <= sigint_rec_ms + kInterruptPlacementMs)) ||
        failed "sound went on $((last_end_ms - sigint_rec_ms)) ms past the interrupt"
    ;;
esac

echo "$case_name: $measured"
exit "$fail"
