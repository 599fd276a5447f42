#!/usr/bin/env bash
# The manual page formats without a single warning, and its NAME line is one that whatis and
# apropos can index (lexgrog reads it as man-db's indexer does).
# Usage: man_page_test.sh MAN_PAGE NAME      (NAME: the command the page is for)
set -euo pipefail
page=$1 name=$2

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "FAIL: groff warns about $page:"; echo "$warnings"; exit 1; }
whatis=$(lexgrog "$page") || { echo "FAIL: no NAME line in $page that whatis can index"; exit 1; }
case $whatis in
    *"\"$name - "?*'"') ;;
    *) echo "FAIL: the NAME line of $page reads as: $whatis"; exit 1 ;;
esac
