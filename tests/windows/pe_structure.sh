#!/usr/bin/env bash
# Checks the built .exe as the Windows loader sees it: its header fields, the DLLs and functions
# it imports, its application manifest, and its version resource as Explorer reads it.
# Usage: pe_structure.sh header|imports|manifest|version EXE OBJDUMP MANIFEST_SOURCE VERSION
set -euo pipefail
part=$1 exe=$2 objdump=$3 manifest_source=$4 version=$5
source "$(dirname "$0")/pe.sh"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

check_header() {
    [ "$(head -c 2 "$exe")" = MZ ] || fail "no MZ signature"
    local pe
    pe=$(pe_signature_offset "$exe")
    [ "$(pe_read "$exe" "$pe" 4)" -eq $((0x00004550)) ] || fail "no PE signature at $pe"

    local offset size expected name actual
    while read -r offset size expected name; do
        actual=$(pe_read "$exe" $((pe + offset)) "$size")
        [ "$actual" -eq $((expected)) ] || fail "$name: $actual, expected $((expected))"
    done <<'FIELDS'
4   2  0x014c  machine (i386)
8   4  0       link time stamp (none, so that every build gives the same bytes)
24  2  0x010b  optional header magic (PE32)
64  2  5       lowest operating system version, major
66  2  0       lowest operating system version, minor
72  2  5       subsystem version, major
74  2  0       subsystem version, minor
92  2  3       subsystem (Windows console)
FIELDS

    # ASLR and DEP: bits of DllCharacteristics that must be set, whatever else is.
    local characteristics bit
    characteristics=$(pe_read "$exe" $((pe + 94)) 2)
    while read -r bit name; do
        ((characteristics & bit)) || fail "$name not set in DllCharacteristics ($characteristics)"
    done <<'BITS'
0x0040 DYNAMIC_BASE (the loader may place it anywhere: ASLR)
0x0100 NX_COMPAT (its data is not executable: DEP)
BITS
}

check_imports() {
    # "DLL function" for every import, delay-loaded ones included.
    local imports
    imports=$("$objdump" -p "$exe" | awk '
        /^\tDLL Name: / { dll = $3; next }
        dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print dll, $3 }
        /^$/ { dll = "" }')

    local dll
    for dll in $(awk '{ print $1 }' <<<"$imports" | sort -u); do
        case ${dll,,} in
        kernel32.dll | msvcrt.dll) ;;
        *) fail "imports from $dll: only KERNEL32.dll and msvcrt.dll are part of every Windows" ;;
        esac
    done

    local function
    while read -r dll function; do
        grep -qx "$dll $function" <<<"$imports" || fail "$function is not imported from $dll"
    done <<'IMPORTS'
KERNEL32.dll Beep
KERNEL32.dll Sleep
IMPORTS
    [ "$(grep -cw -e Beep -e Sleep <<<"$imports")" -eq 2 ] ||
        fail "Beep or Sleep imported from more than one DLL"
}

check_manifest() {
    # The resource tree as "type name language address size", one line per resource.
    local resources
    resources=$("$objdump" -p "$exe" | awk '
        / (Type|Name|Language) Table: / { match($0, /^[0-9a-f]+ +/); kind[RLENGTH + 1] = $2 }
        / Entry: ID: / { match($0, /^[0-9a-f]+ +/); gsub(",", ""); id[kind[RLENGTH]] = $4 }
        / Leaf: Addr: / { gsub(",", ""); print id["Type"], id["Name"], id["Language"], $4, $6 }')
    local manifests type name language address size
    manifests=$(while read -r type name language address size; do
        [ -z "$type" ] || [ "$((type))" -ne 24 ] || echo "$type $name $language $address $size"
    done <<<"$resources")
    if [ "$(grep -c . <<<"$manifests")" -ne 1 ]; then
        fail "not one manifest (resource type 24, RT_MANIFEST) among the resources: $resources"
        return
    fi
    read -r type name language address size <<<"$manifests"
    [ "$((name))" -eq 1 ] || fail "manifest id $name, expected 1 (the one an .exe's loader reads)"

    # From the resource's address to its place in the file, through the section that holds it.
    local image_base offset= idx section length vma lma file_offset rest
    image_base=$("$objdump" -p "$exe" | awk '$1 == "ImageBase" { print $2 }')
    while read -r idx section length vma lma file_offset rest; do
        [[ $idx =~ ^[0-9]+$ ]] || continue
        local start=$((0x$vma - 0x$image_base))
        if ((address >= start && address < start + 0x$length)); then
            offset=$((address - start + 0x$file_offset))
        fi
    done < <("$objdump" -h "$exe")
    [ -n "$offset" ] || { fail "manifest at $address is in no section"; return; }
    local manifest
    manifest=$(dd if="$exe" iflag=skip_bytes,count_bytes skip=$offset count=$((size)) status=none)
    grep -qF '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' <<<"$manifest" ||
        fail "manifest does not request asInvoker without uiAccess: $manifest"
    dd if="$exe" iflag=skip_bytes,count_bytes skip=$offset count=$((size)) status=none |
        cmp -s - "$manifest_source" ||
        fail "embedded manifest differs from $manifest_source: $manifest"
}

check_version() {
    # "NAME<TAB>VALUE" lines, read from the file by the same path through the resource directory
    # that Windows takes.
    local info
    info=$(python3 "$(dirname "$0")/pe_version_info.py" "$exe") ||
        { fail "no version resource that can be read"; return; }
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
