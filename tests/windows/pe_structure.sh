#!/usr/bin/env bash
# Checks the built .exe as the Windows loader sees it: its header fields, the DLLs and functions
# it imports, its application manifest, and its version resource as Explorer reads it. The
# headers are read with objdump -p, the imports and resources with pefile (pe_resources.py):
# objdump's layout of the import table changes between binutils releases.
# Usage: pe_structure.sh header|imports|manifest|version EXE OBJDUMP MANIFEST_SOURCE VERSION
set -euo pipefail
part=$1 exe=$2 objdump=$3 manifest_source=$4 version=$5
resources=$(dirname "$0")/pe_resources.py

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# objdump -p, its dates in one spelling whatever the machine's settings.
headers() { LC_ALL=C TZ=UTC "$objdump" -p "$exe"; }

check_header() {
    local dump
    dump=$(headers) || { fail "objdump cannot read $exe as a PE file"; return; }
    grep -q 'file format pei-i386$' <<<"$dump" || fail "not a 32-bit x86 PE file: $(head -2 <<<"$dump")"

    # FIELD VALUE, as objdump -p prints them (the value's first word).
    local field expected actual
    while read -r field expected; do
        actual=$(awk -v field="$field" '$1 == field { print $2; exit }' <<<"$dump")
        [ "$actual" = "$expected" ] || fail "$field: '$actual', expected '$expected'"
    done <<'FIELDS'
Magic                   010b
MajorOSystemVersion     5
MinorOSystemVersion     0
MajorSubsystemVersion   5
MinorSubsystemVersion   0
Subsystem               00000003
FIELDS
    # No link time stamp, so that every build gives the same bytes.
    grep -q '^Time/Date[[:space:]]*Thu Jan  1 00:00:00 1970$' <<<"$dump" ||
        fail "link time stamp set: $(grep '^Time/Date' <<<"$dump")"

    # ASLR and DEP, whatever else DllCharacteristics holds.
    local flags flag
    flags=$(awk '/^DllCharacteristics/ { on = 1; next } on && /^\t\t/ { print $1; next } { on = 0 }' \
        <<<"$dump")
    for flag in DYNAMIC_BASE NX_COMPAT; do
        grep -qx "$flag" <<<"$flags" || fail "$flag not set in DllCharacteristics ($flags)"
    done
}

check_imports() {
    # "DLL function" for every import, delay-loaded ones included.
    local imports
    imports=$("$resources" imports "$exe") || { fail "pefile cannot read the imports of $exe"; return; }
    [ -n "$imports" ] || { fail "no imports found in $exe"; return; }

    local dll
    for dll in $(awk '{ print $1 }' <<<"$imports" | sort -u); do
        case ${dll,,} in
        kernel32.dll | msvcrt.dll) ;;
        *) fail "imports from $dll: only KERNEL32.dll and msvcrt.dll are part of every Windows" ;;
        esac
    done
    local function
    for function in Beep Sleep; do
        grep -qx "KERNEL32.dll $function" <<<"$imports" || fail "$function is not imported from KERNEL32.dll"
    done
    [ "$(grep -cw -e Beep -e Sleep <<<"$imports")" -eq 2 ] ||
        fail "Beep or Sleep imported from more than one DLL"
}

check_manifest() {
    local manifest
    manifest=$("$resources" manifest "$exe") || { fail "no single manifest of id 1"; return; }
    grep -qF '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' <<<"$manifest" ||
        fail "manifest does not request asInvoker without uiAccess: $manifest"
    "$resources" manifest "$exe" | cmp -s - "$manifest_source" ||
        fail "embedded manifest differs from $manifest_source: $manifest"
}

check_version() {
    # "NAME<TAB>VALUE" lines.
    local info
    info=$("$resources" version "$exe") || { fail "no version resource that can be read"; return; }
    # Explorer looks the strings up under the language and code page that Translation names.
    local block
    block=$(awk -F '\t' '$1 == "Translation" { print $2; exit }' <<<"$info")
    [ -n "$block" ] || { fail "no Translation in the version resource: $info"; return; }

    local numbers=$version
    while [ "$(tr -cd . <<<"$numbers" | wc -c)" -lt 3 ]; do numbers=$numbers.0; done
    local name expected actual
    while IFS=$'\t' read -r name expected; do
        expected=${expected//@VERSION@/$version}
        expected=${expected//@NUMBERS@/$numbers}
        [[ $name == */* ]] || name=$block/$name  # a string, from the block Explorer reads
        actual=$(awk -F '\t' -v name="$name" '$1 == name { print $2; exit }' <<<"$info")
        # shellcheck disable=SC2053 # the expectation is a pattern
        [[ $actual == $expected ]] || fail "$name: '$actual', expected '$expected'"
    done <<'FIELDS'
fixed/FileVersion	@NUMBERS@
fixed/ProductVersion	@NUMBERS@
FileVersion	@VERSION@
ProductVersion	@VERSION@
ProductName	tonesweep
OriginalFilename	tonesweep.exe
FileDescription	tonesweep?*
LegalCopyright	Copyright (c) [0-9][0-9][0-9][0-9]* the tonesweep developers*
FIELDS
}

case $part in
header) check_header ;;
imports) check_imports ;;
manifest) check_manifest ;;
version) check_version ;;
*) echo "unknown part: $part" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] && echo "$part: ok"
exit $((failures > 0))
