#!/usr/bin/env bash
# Bad input to the command, one row each: it must say so in one line on standard error, naming
# the option and what it takes, then point to --help; exit with status 2; and play nothing at
# all. The command runs with the real library, with ALSA's default output on the file plugin
# (48000 Hz), so that any sound it played would be in the capture file; the capture must hold no
# sound. The row "control" gives good input and must leave sound there, so that a silent capture
# says something. A row with a status of 1 is a tone that cannot play: its one line says why.
#
# Columns: name | arguments | the first line on standard error, after "tonebeep: " | status
# (2 if none) | "full" where standard output is /dev/full. Control bytes in what was given are
# shown as '?', and a long value only in part. {pipe} stands for '|', which separates columns.
#
# Every row runs in a folder of its own that holds a file "precious.txt": when it ends, the folder
# must hold only that file, unchanged, and what the harness wrote. The rows with hostile output
# names (a plugin that writes a file, pipes into a command, reaches a socket or loads code, or
# configuration inside the name) name files in that folder: none may appear, and the command
# "touch ran" must not have run.
#
# The row "output_named" plays on the null output by name (-e), with good input: it must exit 0
# and leave the default's capture silent, the sound having gone where -e sent it. Rows that read
# standard input get an endless one (/dev/zero): bad input must end the run before it is read.
#
# Usage: bad_input_test.sh --list            the row names, one a line
#        bad_input_test.sh NAME TONEBEEP     run one row
set -euo pipefail

F='-f takes a frequency of 37 to 32767 Hz (decimals are rounded)'
MS='takes a time of 0 to 4294967295 ms'
R='-r takes a number of repeats from 1 to 4294967295'
E="-e takes an ALSA output name (such as default, hw:1 or plughw:CARD=PCH,DEV=0; no quotes, slashes or plugins that write files or run programs), pcspkr, the PC speaker's device path under /dev/input/ (no '.' or '..' in it) or another path under /dev/"
V='--volume takes a volume of 0 to 100 percent'
LONG=$(printf 'h%.0s' {1..128})
HUGE=$(printf '5%.0s' {1..100000})
SHOWN_LONG="$(printf 'h%.0s' {1..64})..."
SHOWN_HUGE="$(printf '5%.0s' {1..64})..."
FULL='cannot write to standard output: No space left on device'

rows=(
    "control|-f 1000 -l 20|"
    "output_named|-e null_sink -f 1000 -l 20|"
    "unknown_option|-x|unknown option '-x'"
    "unknown_option_in_a_cluster|-nq|unknown option '-q'"
    "unknown_long_option|--frequency=440|unknown option '--frequency=440'"
    "value_to_a_flag|--new=1|option '--new' takes no value"
    "frequency_not_a_number|-f abc|$F, not 'abc'"
    "frequency_empty|-f ''|$F, not ''"
    "frequency_below_range|-f 36.49|$F, not '36.49'"
    "frequency_above_range|-f 32767.5|$F, not '32767.5'"
    "frequency_negative|-f -440|$F, not '-440'"
    "frequency_with_exponent|-f 4e2|$F, not '4e2'"
    "frequency_two_points|-f 4.4.0|$F, not '4.4.0'"
    "frequency_missing|-l 100 -f|$F, but none was given"
    "length_not_whole|-l 1.5|-l $MS, not '1.5'"
    "length_with_sign|-l +5|-l $MS, not '+5'"
    "length_beyond_32_bits|-l 4294967296|-l $MS, not '4294967296'"
    "delay_missing|-d|-d $MS, but none was given"
    "delay_after_negative|-D -1|-D $MS, not '-1'"
    "repeats_zero|-r 0|$R, not '0'"
    "repeats_blank|-r ' 2'|$R, not ' 2'"
    "bad_value_in_a_later_tone|-f 440 -n -f 99999|$F, not '99999'"
    "argument_of_no_option|-f 440 880|unexpected argument '880' (every value follows its option)"
    "escape_as_an_option|$'-\\x1b'|unknown option '-?'"
    "newline_as_an_option|$'-\\n'|unknown option '-?'"
    "control_bytes_in_a_value|-l $'1\\x1b[2J'|-l $MS, not '1?[2J'"
    "frequency_the_device_cannot_carry|-f 30000 -l 200|cannot play a tone on ALSA's default output: the device cannot carry 30000 Hz (it runs at 48000 Hz: at most 23999 Hz)|1"
    "input_in_two_tones|-s -n -c|-s and -c belong to one tone of a sequence only, not to several"
    "input_in_two_tones_the_same|-f 500 -n -s -n -f 600 -s|-s and -c belong to one tone of a sequence only, not to several"
    "input_with_a_value|-s=1|unknown option '-='"
    "output_missing|-f 440 -e|$E, but none was given"
    "output_empty|-e ''|$E, not ''"
    "output_a_path_outside_dev|-e /tmp/speaker|$E, not '/tmp/speaker'"
    "output_an_input_path_leaving_it|-e /dev/input/../sda|$E, not '/dev/input/../sda'"
    "speaker_that_is_not_there|-e /dev/input/event999 -l 20|cannot play a tone on the PC speaker '/dev/input/event999': there is no device /dev/input/event999|1"
    "output_with_control_bytes|-e $'hw:0\\x1b[2J'|$E, not 'hw:0?[2J'"
    "output_with_a_newline|-e $'default\\nhw:0'|$E, not 'default?hw:0'"
    "output_beyond_the_longest_name|-e $LONG|$E, not '$SHOWN_LONG'"
    "output_runs_a_command|-e \"file:'{pipe}touch ran'\" -l 50|$E, not 'file:'{pipe}touch ran''"
    "output_overwrites_a_file|-e file:precious.txt -l 50|$E, not 'file:precious.txt'"
    "output_writes_beside_the_sound|-e tee:default,tee.raw,raw -l 50|$E, not 'tee:default,tee.raw,raw'"
    "output_carries_configuration|-e 'plug:{SLAVE \"file:nested.raw\"}' -l 50|$E, not 'plug:{SLAVE \"file:nested.raw\"}'"
    "output_names_a_plugin_as_a_slave|-e plug:SLAVE=tee -l 50|$E, not 'plug:SLAVE=tee'"
    "output_reaches_a_socket|-e shm:server,hw -l 50|$E, not 'shm:server,hw'"
    "output_loads_code|-e ladspa -l 50|$E, not 'ladspa'"
    "output_that_names_nothing|-e nosuch -l 20|cannot play a tone on ALSA's output 'nosuch': no output of that name|1"
    "value_of_100_kb|-l $HUGE|-l $MS, not '$SHOWN_HUGE'"
    "help_to_a_full_output|--help|$FULL|1|full"
    "version_to_a_full_output|-V|$FULL|1|full"
    "output_with_bytes_beyond_ascii|-e $'hw:\\303\\251'|$E, not 'hw:??'"
    "output_that_names_no_card|-e hw:99 -l 20|cannot play a tone on ALSA's output 'hw:99': no sound server or device (Invalid argument)|1"
    "volume_above_100|--volume 101|$V, not '101'"
    "volume_negative|--volume=-1|$V, not '-1'"
    "volume_decimal|--volume 50.5|$V, not '50.5'"
    "volume_missing|--volume|$V, but none was given"
    "verbose_with_a_value|--verbose=yes|option '--verbose' takes no value"
    "debug_with_a_value|--debug=1|option '--debug' takes no value"
    "play_with_a_tone_option|--play a.wav -r 2|--play plays a file, not a tone: it takes no -r"
    "play_missing|--play|--play takes a sound file's name, but none was given"
    "play_empty|--play ''|--play takes a sound file's name, not ''"
    "play_a_missing_file|--play nosuch.wav|cannot play a sound file on ALSA's default output: cannot open nosuch.wav (No such file or directory)|1"
    "play_what_is_no_sound|--play precious.txt|cannot play a sound file on ALSA's default output: precious.txt is not a sound file that plays (no sound file of a format that plays)|1"
)

source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
name=$1 program=$2
# A capture with a sample that is not zero.
sounding() { [ -f "$1" ] && [ -n "$(tr -d '\0' <"$1" | head -c 1)" ]; }
IFS='|' read -r _ arguments message want_status output <<<"$row"
arguments=${arguments//\{pipe\}/|} message=${message//\{pipe\}/|}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo precious >"$work/precious.txt"
cd "$work"  # where a relative file name would land
printf '%s\n' "pcm.!default { type file; slave.pcm \"null_sink\"; file \"$work/capture.raw\";" \
    '    format "raw" }' 'pcm.null_sink { type null }' >"$work/asound.conf"
eval "args=($arguments)"  # the table's quotes make empty and blank values
out=$work/out
[ "$output" != full ] || out=/dev/full
status=0
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asound.conf timeout 30 \
    "$program" "${args[@]}" </dev/zero >"$out" 2>"$work/err" || status=$?
sleep 0.1  # a command a plugin had started would have run by now
fail=0
# Nothing but what the harness wrote (and the default's capture) is in the folder.
left=$(cd "$work" && ls -A | grep -vx -e asound.conf -e capture.raw -e err -e out -e precious.txt) &&
    { echo "FAIL: the run left $left"; fail=1; }
[ "$(cat "$work/precious.txt")" = precious ] || { echo "FAIL: precious.txt was changed"; fail=1; }
if [ "$name" = output_named ]; then
    [ "$status" -eq 0 ] || { echo "FAIL: good input: exit status $status"; cat "$work/err"; fail=1; }
    [ ! -s "$work/err" ] || { echo "FAIL: wrote:"; cat "$work/err"; fail=1; }
    ! sounding "$work/capture.raw" ||
        { echo "FAIL: -e null_sink played on the default output"; fail=1; }
    exit "$fail"
fi
if [ "$name" = control ]; then
    [ "$status" -eq 0 ] || { echo "FAIL: good input: exit status $status"; cat "$work/err"; fail=1; }
    sounding "$work/capture.raw" ||
        { echo "FAIL: good input left no sound in the capture: it would show none"; fail=1; }
    exit "$fail"
fi
expected="tonebeep: $message"
[ "${want_status:=2}" -ne 2 ] || expected+="
Try 'tonebeep --help' for more information."
[ "$status" -eq "$want_status" ] || { echo "FAIL: exit status $status, not $want_status"; fail=1; }
[ "$(cat "$work/err")" = "$expected" ] ||
    { echo "FAIL: standard error was"; cat "$work/err"; echo "not"; echo "$expected"; fail=1; }
[ ! -s "$work/out" ] || { echo "FAIL: wrote to standard output:"; cat "$work/out"; fail=1; }
! sounding "$work/capture.raw" ||
    { echo "FAIL: played sound: $(stat -c %s "$work/capture.raw") bytes"; fail=1; }
exit "$fail"
