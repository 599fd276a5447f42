#!/usr/bin/env bash
# The command's bash completion, one row each: with the completion file sourced, a line typed up
# to the cursor must be offered exactly the row's words (in any order). The sound cards are a
# made-up list of the kernel's; bash splits words at colons, as it does by default, so what is
# offered after "hw:" is what follows the colon. The row "help_names_every_option" checks that
# every option --help names is offered after a dash, and nothing else.
#
# Columns: name | the line typed | the words offered, separated by spaces ("" for none)
#
# Usage: completion_test.sh --list                                 the row names, one a line
#        completion_test.sh NAME COMPLETION_FILE TONEBEEP           run one row
set -euo pipefail

ALL='-f -l -r -d -D -s -c -n --new -e --volume --play --verbose --debug -h --help -v -V --version'
rows=(
    "options_after_a_dash|tonebeep -f 440 -|$ALL"
    "long_options|tonebeep --v|--verbose --version --volume"
    "volume_values|tonebeep --volume |0 25 50 75 100"
    "volume_value_begun|tonebeep -s --volume 5|50"
    "outputs|tonebeep -e |default hw:0 plughw:0 hw:CARD=PCH plughw:CARD=PCH hw:1 plughw:1 hw:CARD=Headphones plughw:CARD=Headphones pcspkr"
    "output_begun|tonebeep -f 440 -e de|default"
    "output_after_a_colon|tonebeep -e plughw:C|CARD=PCH CARD=Headphones"
    "no_value_for_a_number|tonebeep -l |"
    "no_word_that_is_no_option|tonebeep x|"
    "help_names_every_option|tonebeep -|"
)

source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
name=$1 completion=$2 program=$3
IFS='|' read -r _ typed expected <<<"$row"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' ' 0 [PCH            ]: HDA-Intel - HDA Intel PCH' \
    '                      HDA Intel PCH at 0xf7f10000 irq 32' \
    ' 1 [Headphones     ]: bcm2835_headpho - bcm2835 Headphones' \
    '                      bcm2835 Headphones' >"$work/cards"

# shellcheck source=/dev/null
source "$completion"
_tonebeep_cards=$work/cards
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
COMP_LINE=$typed COMP_POINT=${#typed}
_tonebeep || true  # compgen fails where nothing matches; bash ignores that
offered=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort)
if [ "$name" = help_names_every_option ]; then
    # Each option as --help lists it at the start of a line, and each one in a list there.
    expected=$("$program" --help | grep -E '^  -' | grep -oE '(^|[ ,])--?[A-Za-z]+' |
        tr -d ' ,' | tr '\n' ' ')
fi
wanted=$(printf '%s\n' $expected | sed '/^$/d' | sort)
[ "$offered" = "$wanted" ] || {
    echo "FAIL: '$typed' is offered:"; echo "$offered" | paste -sd ' '
    echo "not:"; echo "$wanted" | paste -sd ' '; exit 1
}
