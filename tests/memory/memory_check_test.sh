#!/usr/bin/env bash
# The tone service under a memory checker: the real program with no sound server (every error
# path, fast), the service's stream playing a few tones into a private PulseAudio (the playing
# path), and a few Beeps into that server through the worker process. Every report from any of
# these processes, the workers included, fails the check; reports go to files, since a worker's
# own standard streams lead nowhere.
# Usage: memory_check_test.sh asan|valgrind TONESWEEP TIMED_SWEEP STREAM_PLAY
set -euo pipefail
tool=$1 program=$2 timed=$3 stream_play=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"

work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
reports=$work/reports
mkdir "$reports"

case $tool in
asan)
    checker=()
    export ASAN_OPTIONS=log_path=$reports/asan:detect_leaks=1
    export UBSAN_OPTIONS=log_path=$reports/ubsan:print_stacktrace=1
    ;;
valgrind)
    # Runs the worker program the service starts under memcheck too; a leak counts as an error.
    checker=(valgrind --leak-check=full "--errors-for-leak-kinds=definite,possible"
        --trace-children=yes --child-silent-after-fork=no "--log-file=$reports/valgrind.%p")
    ;;
*)
    echo "usage: memory_check_test.sh asan|valgrind TONESWEEP TIMED_SWEEP STREAM_PLAY" >&2
    exit 2
    ;;
esac

fail=0
run() {  # LABEL COMMAND...: one checked run, which must end with status 0 and print nothing
    local label=$1 status=0 start_ns
    shift
    start_ns=$(date +%s%N)
    "${checker[@]}" "$@" </dev/null >"$work/out" 2>&1 || status=$?
    echo "$label: status=$status wall_ms=$((($(date +%s%N) - start_ns) / 1000000))"
    [ "$status" -eq 0 ] || { echo "FAIL: $label ended with status $status"; fail=1; }
    [ ! -s "$work/out" ] || { echo "FAIL: $label printed:"; head -c 2000 "$work/out"; fail=1; }
}

# No server: ALSA's default leads to a socket nobody listens on.
rig_no_server "$work"
run no_server "$program"

rig_pulse_start "$work/rig"
run stream_play "$stream_play" 4
# Under memcheck a worker's first open of the device alone can outlast a Beep's deadline, so
# these Beeps may fail; they still take the worker through its requests and its end.
run beeps "$timed" "$work/beeps.log" 4
echo "beeps: $(awk '$3 == 1' "$work/beeps.log" 2>/dev/null | wc -l) of 4 played"

case $tool in
asan)
    for report in "$reports"/*; do
        [ -e "$report" ] || continue
        echo "FAIL: sanitizer report $report:"
        head -100 "$report"
        fail=1
    done
    ;;
valgrind)
    # A worker ended at its deadline leaves a log without a summary. The three programs and the
    # first one's worker must have reached their ends, and every summary must be clean.
    # No report with a summary at all is the failure this counts, not an error of grep.
    finished=$({ grep -l 'ERROR SUMMARY' "$reports"/* 2>/dev/null || true; } | wc -l)
    echo "valgrind: $finished process(es) ran to their end"
    if [ "$finished" -lt 4 ]; then
        echo "FAIL: a process did not reach its end under memcheck"
        fail=1
    fi
    for report in "$reports"/*; do
        if grep -q 'ERROR SUMMARY' "$report" && ! grep -q 'ERROR SUMMARY: 0 errors' "$report"; then
            echo "FAIL: memcheck report $report:"
            cat "$report"
            fail=1
        fi
    done
    ;;
esac
exit "$fail"
