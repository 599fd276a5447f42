#!/usr/bin/env bash
# Every ELF program and library in a Debian package (or one file given as it is) is built
# hardened, as hardening-check (package devscripts) reads it: PIE, stack protector, full RELRO,
# immediate binding and stack clash protection, and on AArch64 branch protection.
#
# Fortified calls and control-flow protection are left out of the check, as Debian's own
# binaries fail it there too (a program may have no call that can be fortified; the CET marking
# is x86 only); the build still asks for both. hardening-check sees the stack protector and stack
# clash protection only by their traces, a guarded function or a probe, which a small program
# whose functions need neither does not have; it never fails on stack clash protection either: it
# recognises the probes by x86 instructions only and otherwise says "unknown". So each file must
# also show, in the switches its compiler recorded (.GCC.command.line), that every part of it was
# built with -fstack-protector-strong and -fstack-clash-protection (the latter where the target
# has it: every processor here but armhf's); and on x86 hardening-check must find the traces of
# both in at least one of the files given, so that the recorded switches are seen to work.
#
# Branch protection is AArch64's: there every part must have been built with
# -mbranch-protection=standard, and where hardening-check checks it (Debian 13 on) it must find
# its ELF mark, which the linker sets only when every object linked in has it. Debian 12's
# hardening-check does not check it, and its C library's start files lack the mark, so there the
# recorded switches are what shows it. On other processors the check does not apply.
#
# Usage: hardening_test.sh PACKAGE.deb|DIR|PROGRAM...   (the packages of one build, any architecture;
#                                                    a package without ELF files is passed over)
set -euo pipefail
# A build's packages folder stands for every package in it.
args=()
for arg in "$@"; do
    if [ -d "$arg" ]; then args+=("$arg"/*.deb); else args+=("$arg"); fi
done
set -- "${args[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

files=()
for target; do
    if [[ $target == *.deb ]]; then
        root=$work/root/$(basename "$target" .deb)
        mkdir -p "$root"
        dpkg-deb -x "$target" "$root"
        while IFS= read -r -d '' file; do
            [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && files+=("$file")
        done < <(find "$root" -type f -print0 | sort -z)
    else
        files+=("$target")
    fi
done
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no ELF file in $*"; exit 1; }

# FILE SWITCH: every compilation recorded in FILE used SWITCH (and there is at least one).
built_with() {
    local recorded
    recorded=$(LC_ALL=C readelf -p .GCC.command.line "$1" 2>/dev/null | grep -E '^ +\[ *[0-9]+\] ') ||
        return 1
    ! grep -vqE -- " $2( |\$)" <<<"$recorded"
}

checks_branch_protection=
# Its help lists the option where it checks branch protection (and ends with status 1).
help=$(hardening-check --help 2>&1) || true
[[ $help != *--nobranchprotection* ]] || checks_branch_protection=1

fail=0
traces=()
for file in "${files[@]}"; do
    name=${file#"$work/root/"}
    machine=$(LC_ALL=C readelf -h "$file" | sed -n 's/^ *Machine: *//p')
    skip=(--nofortify --nocfprotection --nostackprotector)
    [[ -z $checks_branch_protection || $machine == *AArch64* ]] || skip+=(--nobranchprotection)
    # Shown in full, with the package's root stripped from the names.
    hardening-check "${skip[@]}" "$file" >"$work/report" 2>&1 || fail=1
    sed "s|$work/root/||" "$work/report"
    switches=(-fstack-protector-strong)
    [[ $machine == *ARM* && $machine != *AArch64* ]] || switches+=(-fstack-clash-protection)
    if [[ $machine == *AArch64* ]]; then
        switches+=(-mbranch-protection=standard)
        [ -n "$checks_branch_protection" ] ||
            echo "$name: branch protection's ELF mark not checked (this hardening-check does not read it)"
    fi
    for switch in "${switches[@]}"; do
        built_with "$file" "$switch" ||
            { echo "FAIL: $name: not every part of it was built with $switch"; fail=1; }
    done
    grep -q '^ *Stack protected: yes$' "$work/report" && traces+=(stack-protector)
    grep -q '^ *Stack clash protection: yes$' "$work/report" && traces+=(stack-clash)
    case $machine in
    *X86-64* | *80386*) x86=1 ;;
    *) echo "$name: $machine code: stack clash probes not traced (hardening-check reads x86)" ;;
    esac
done
if [ -n "${x86:-}" ]; then
    for trace in stack-protector stack-clash; do
        [[ " ${traces[*]} " == *" $trace "* ]] || {
            echo "FAIL: hardening-check finds no $trace trace in any file of $*"
            fail=1
        }
    done
fi
[ "$fail" -eq 0 ] || { echo "FAIL: not hardened as above"; exit 1; }
echo "hardening: ok (${#files[@]} ELF file(s))"
