#!/usr/bin/env bash
# The library in its package exports its C interface and nothing else, each call under the
# version node of the release that brought it, with the soname that changes only with the ABI.
#
# Usage: exports_test.sh PACKAGES_DIR
set -euo pipefail
packages=$1
fail() { echo "FAIL: $*"; exit 1; }
deb=$(echo "$packages"/libtonebeep1_*.deb)
[ -f "$deb" ] || fail "no libtonebeep1_*.deb in $packages"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
library=$(find "$work" -name 'libtonebeep.so.1.*' -type f)
[ -n "$library" ] || fail "no libtonebeep.so.1.* in $deb"

expected="TONEBEEP_1
TONEBEEP_1.1
TONEBEEP_1.2
TONEBEEP_1.3
TONEBEEP_1.4
TONEBEEP_1.5
tonebeep_interrupt@@TONEBEEP_1.3
tonebeep_last_error@@TONEBEEP_1.1
tonebeep_last_error_message@@TONEBEEP_1.1
tonebeep_last_output@@TONEBEEP_1.4
tonebeep_pause@@TONEBEEP_1
tonebeep_play_event@@TONEBEEP_1.5
tonebeep_play_file@@TONEBEEP_1.5
tonebeep_play_memory@@TONEBEEP_1.5
tonebeep_set_output@@TONEBEEP_1.2
tonebeep_set_volume@@TONEBEEP_1.2
tonebeep_stop_sound@@TONEBEEP_1.5
tonebeep_strerror@@TONEBEEP_1.1
tonebeep_tone@@TONEBEEP_1
tonebeep_version@@TONEBEEP_1"
# readelf reads every architecture's ELF files.
exported=$(readelf --dyn-syms -W "$library" | awk '$7 != "UND" && $5 == "GLOBAL" { print $8 }' |
    LC_ALL=C sort)
[ "$exported" = "$expected" ] || fail "the library exports:
$exported
not:
$expected"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = libtonebeep.so.1 ] || fail "the soname is '$soname'"
echo "$(basename "$library"): $(echo "$exported" | wc -l) exports, soname $soname"
