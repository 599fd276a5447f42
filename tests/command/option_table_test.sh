#!/usr/bin/env bash
# The command's options, one row each: the command linked with the recording stand-in of the
# library is run with the row's arguments, and the tone and pause calls it makes, its exit status
# and what it writes must be the row's.
#
# Columns: name | arguments | environment | exit status | calls ("Beep F MS", "Sleep MS",
# "Volume P", "Output NAME", "PlayFile FLAGS PATH", in order, separated by ";") | the start of standard output ("" for
# none) | standard input, as printf's format (none: /dev/null; standard output must then be that
# input, byte for byte) | what standard error must hold, for --verbose (none: it is empty, but
# for the failing tone's one line). Each -e goes to the library as it is read, which judges the
# name: "Output NAME" for each (the PC speaker's paths among them), "Output " for another device
# path (ALSA's default).
#
# Usage: option_table_test.sh --list                  the row names, one a line
#        option_table_test.sh NAME TONEBEEP_RECORDED  run one row
set -euo pipefail

B440='Beep 440 200'
rows=(
    "defaults|||0|$B440|"
    "frequency_and_length|-f 1000 -l 100||0|Beep 1000 100|"
    "frequency_decimal_rounded|-f 523.25||0|Beep 523 200|"
    "frequency_rounded_into_range|-f 36.5 -n -f 32767.49||0|Beep 37 200;Beep 32767 200|"
    "values_attached|-f659.3 -l50||0|Beep 659 50|"
    "later_value_wins|-f 500 -f 600 -l 1 -l 2||0|Beep 600 2|"
    "repeats_with_delay_between|-f 1000 -l 100 -r 3 -d 50||0|Beep 1000 100;Sleep 50;Beep 1000 100;Sleep 50;Beep 1000 100|"
    "default_delay_between|-r 2||0|$B440;Sleep 100;$B440|"
    "delay_after_every_repeat|-r 2 -D 30||0|$B440;Sleep 30;$B440;Sleep 30|"
    "last_of_d_and_D_counts|-r 2 -D 30 -d 40 -n -r 2 -d 40 -D 30||0|$B440;Sleep 40;$B440;$B440;Sleep 30;$B440;Sleep 30|"
    "new_starts_from_defaults|-f 500 -l 50 -r 2 -D 10 -n -l 70 --new||0|Beep 500 50;Sleep 10;Beep 500 50;Sleep 10;Beep 440 70;$B440|"
    "zero_times|-l 0 -r 2 -d 0||0|Beep 440 0;Sleep 0;Beep 440 0|"
    "longest_times|-l 4294967295 -D 4294967295||0|Beep 440 4294967295;Sleep 4294967295|"
    "help_plays_nothing|-f 1000 -h||0||Usage: tonebeep "
    "help_long|--help||0||Usage: tonebeep "
    "version|-V||0||tonebeep "
    "version_long|--version||0||tonebeep "
    "tone_fails_ends_the_run|-r 3 -n -f 600|TONESWEEP_BEEP_FAILS=1|1|$B440|"
    "version_short_v|-v||0||tonebeep "
    "lines_each_beep|-s -f 1000 -l 50||0|Beep 1000 50;Beep 1000 50;Beep 1000 50||one\\ntwo\\n\\n"
    "last_line_without_newline|-s||0|$B440;$B440||one\\ntwo"
    "no_input_no_beep|-s -l 50||0|||"
    "lines_with_repeats|-s -r 2 -d 10||0|$B440;Sleep 10;$B440||x\\n"
    "characters_each_beep|-c -l 5||0|Beep 440 5;Beep 440 5;Beep 440 5||ab\\n"
    "characters_utf8_whole|-c -l 5||0|Beep 440 5;Beep 440 5;Beep 440 5||\\303\\251\\342\\202\\254\\n"
    "characters_utf8_cut_short|-c -l 5||0|Beep 440 5;Beep 440 5;Beep 440 5||\\342\\202a\\377"
    "last_of_s_and_c_counts|-c -s -l 5||0|Beep 440 5||ab\\n"
    "input_tone_among_others|-f 500 -l 10 -n -s -f 1000 -l 20 -n -f 700 -l 30||0|Beep 500 10;Beep 1000 20;Beep 1000 20;Beep 700 30||x\\ny\\n"
    "output_named|-e hw:1||0|Output hw:1;$B440|"
    "output_named_by_card|-e plughw:CARD=Headphones -f 880||0|Output plughw:CARD=Headphones;Beep 880 200|"
    "output_last_e_counts|-e hw:1 -e default||0|Output hw:1;Output default;$B440|"
    "speaker_by_its_device_path|-e /dev/input/by-path/platform-pcspkr-event-spkr||0|Output /dev/input/by-path/platform-pcspkr-event-spkr;$B440|"
    "speaker_by_name|-e pcspkr||0|Output pcspkr;$B440|"
    "input_device_path_after_name|-e hw:1 -e /dev/console||0|Output hw:1;Output ;$B440|"
    "volume|--volume 50 -r 2 -d 0||0|Volume 50;$B440;Sleep 0;$B440|"
    "volume_bounds|--volume=0 --volume 100||0|Volume 100;$B440|"
    "verbose_says_what_plays|--verbose -f 1000 -r 2 -d 30||0|Beep 1000 200;Sleep 30;Beep 1000 200|||playing 1000 Hz for 200 ms (repeat 2 of 2)"
    "verbose_says_the_output|--debug -e hw:1 --volume 20||0|Output hw:1;Volume 20;$B440|||playing on ALSA's output 'hw:1'"
    "verbose_says_why_a_tone_failed|--verbose|TONESWEEP_BEEP_FAILS=1|1|$B440|||the tone failed with the library's error 4 (no sound server or device)"
    "play_a_file|--play a.wav --volume 40 -e hw:1||0|Output hw:1;Volume 40;PlayFile 0 a.wav|"
    "play_files_in_order|--play=a.wav --play b.ogg||0|PlayFile 0 a.wav;PlayFile 0 b.ogg|"
    "play_fails_ends_the_run|--play a.wav --play b.wav|TONESWEEP_BEEP_FAILS=1|1|PlayFile 0 a.wav|"
)

source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
name=$1 program=$2
IFS='|' read -r _ arguments environment status calls stdout_start input stderr_holds <<<"$row"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r -a args <<<"$arguments"
# shellcheck disable=SC2059 # the column is a format
[ -z "$input" ] && : >"$work/in" || printf "$input" >"$work/in"
actual_status=0
env TONESWEEP_CALL_LOG="$work/calls" $environment "$program" "${args[@]}" \
    <"$( [ -n "$input" ] && echo "$work/in" || echo /dev/null)" \
    >"$work/out" 2>"$work/err" || actual_status=$?
actual_calls=$(paste -sd ';' "$work/calls" 2>/dev/null || true)
fail=0
[ "$actual_status" = "$status" ] || { echo "FAIL: exit status $actual_status, not $status"; fail=1; }
[ "$actual_calls" = "$calls" ] ||
    { echo "FAIL: calls were"; echo "  $actual_calls"; echo "not"; echo "  $calls"; fail=1; }
if [ -n "$input" ]; then
    cmp -s "$work/in" "$work/out" || {
        echo "FAIL: standard output is not the input passed through:"
        od -c "$work/out" | head; echo "not"; od -c "$work/in" | head; fail=1
    }
elif [ -n "$stdout_start" ]; then
    [[ "$(cat "$work/out")" == "$stdout_start"* ]] ||
        { echo "FAIL: standard output does not start with '$stdout_start':"; cat "$work/out"; fail=1; }
else
    [ ! -s "$work/out" ] || { echo "FAIL: wrote to standard output:"; cat "$work/out"; fail=1; }
fi
lines=$(wc -l <"$work/err")
if [ -n "$stderr_holds" ]; then
    grep -qF -- "tonebeep: $stderr_holds" "$work/err" ||
        { echo "FAIL: standard error does not hold '$stderr_holds':"; cat "$work/err"; fail=1; }
else
    [ "$lines" -eq "$((status == 1 ? 1 : 0))" ] ||
        { echo "FAIL: wrote $lines line(s) to standard error:"; cat "$work/err"; fail=1; }
fi
exit "$fail"
