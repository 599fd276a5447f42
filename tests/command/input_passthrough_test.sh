#!/usr/bin/env bash
# Standard input passed through by -s and -c where no tone can play (ALSA's default output names
# a card that is not there): every byte must come out as it went in, the program feeding the pipe
# must end normally (not of SIGPIPE), and the command must say once why the tone failed and exit
# with status 1. A failed tone stops the tones, never the copy: that holds for a tone of the
# sequence that fails before the one that reads the input, too.
#
# Columns: name | the command's arguments
#
# Usage: input_passthrough_test.sh --list            the row names, one a line
#        input_passthrough_test.sh NAME TONEBEEP     run one row
set -euo pipefail

rows=(
    "lines|-s -l 20"
    "characters|-c -l 5"
    "after_a_failed_tone|-f 400 -l 20 -n -s -l 20"
)

source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
program=$2
IFS='|' read -r _ arguments <<<"$row"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'pcm.!default { type hw; card 99 }' >"$work/asound.conf"
read -ra args <<<"$arguments"
# 100000 lines, more than any pipe holds: a reader that stops early leaves their writer to SIGPIPE.
seq 100000 >"$work/in"
status=0
set +o pipefail
{ cat "$work/in"; echo "writer: $?" >"$work/writer"; } |
    ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asound.conf timeout 60 \
        "$program" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
set -o pipefail
fail=0
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1"; fail=1; }
cmp -s "$work/in" "$work/out" ||
    { echo "FAIL: passed on $(wc -l <"$work/out") lines of 100000, not all of them"; fail=1; }
[ "$(cat "$work/writer")" = "writer: 0" ] ||
    { echo "FAIL: the writer ended with $(cat "$work/writer") (141: SIGPIPE)"; fail=1; }
[ "$(wc -l <"$work/err")" -eq 1 ] && grep -q '^tonebeep: cannot play a tone on ' "$work/err" ||
    { echo "FAIL: standard error was"; cat "$work/err"; fail=1; }
exit "$fail"
