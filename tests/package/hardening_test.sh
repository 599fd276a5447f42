#!/usr/bin/env bash
# Every ELF program and library in a Debian package (or one file given as it is) is built
# hardened, as hardening-check (package devscripts) reads it: PIE, stack protector, full RELRO,
# immediate binding and stack clash protection.
#
# Fortified calls and control-flow protection are left out of the check, as Debian's own
# binaries fail it there too (a program may have no call that can be fortified; the CET marking
# is x86 only); the build still asks for both. hardening-check never fails on stack clash
# protection: it recognises the probes by x86 instructions only and otherwise says "unknown". So
# on x86 this test asks for its "yes"; for other processors it says that the probes went unchecked.
#
# Usage: hardening_test.sh PACKAGE.deb|PROGRAM      (any architecture's package)
set -euo pipefail
target=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ $target == *.deb ]]; then
    dpkg-deb -x "$target" "$work/root"
    files=()
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && files+=("$file")
    done < <(find "$work/root" -type f -print0 | sort -z)
    [ ${#files[@]} -gt 0 ] || { echo "FAIL: $target holds no ELF file"; exit 1; }
else
    files=("$target")
fi

fail=0
for file in "${files[@]}"; do
    name=${file#"$work/root"}
    # Shown in full, with the package's root stripped from the names.
    hardening-check --nofortify --nocfprotection "$file" >"$work/report" 2>&1 || fail=1
    sed "s|$work/root||" "$work/report"
    machine=$(LC_ALL=C readelf -h "$file" | sed -n 's/^ *Machine: *//p')
    case $machine in
    *X86-64* | *80386*)
        grep -q '^ *Stack clash protection: yes$' "$work/report" || {
            echo "FAIL: $name: no stack clash probe found: built without" \
                "-fstack-clash-protection, or no function has a frame large enough to need one"
            fail=1
        }
        ;;
    *) echo "$name: $machine code: stack clash probes not checked (hardening-check reads x86)" ;;
    esac
done
[ "$fail" -eq 0 ] || { echo "FAIL: not hardened as above"; exit 1; }
echo "hardening: ok (${#files[@]} ELF file(s))"
