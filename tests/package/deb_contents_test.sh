#!/usr/bin/env bash
# A Debian package as built for an architecture, checked without installing it (it may be for
# another machine than this one): its control fields name that architecture and the libraries
# the program links, the program in it is built for that architecture, and it holds the same
# files as the package it is compared with (the one built for this machine), all but the
# programs byte for byte.
# Usage: deb_contents_test.sh PACKAGE.deb ARCHITECTURE REFERENCE.deb
#   ARCHITECTURE is Debian's name for it: amd64, arm64, armhf
set -euo pipefail
deb=$1 arch=$2 reference=$3
fail=0
problem() { echo "FAIL: $*"; fail=1; }

# The ELF class and machine (e_ident[EI_CLASS], e_machine) of each architecture's programs.
case $arch in
    amd64) elf='2 62' ;;
    arm64) elf='2 183' ;;
    armhf) elf='1 40' ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tonesweep ] || problem "package name is '$(field Package)'"
[ "$(field Architecture)" = "$arch" ] || problem "Architecture is '$(field Architecture)', not $arch"
depends=$(field Depends)
for library in libasound2 libc6 libstdc++6; do
    [[ ", $depends" == *", $library "* ]] || problem "Depends does not name $library: '$depends'"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/deb" "$work/reference"
dpkg-deb --extract "$deb" "$work/deb"
dpkg-deb --extract "$reference" "$work/reference"
files=$(cd "$work/deb" && find . ! -type d | sort)
expected=$(cd "$work/reference" && find . ! -type d | sort)
[ "$files" = "$expected" ] || problem "the files differ from those of $reference:
$(diff <(echo "$expected") <(echo "$files") || true)"
while read -r file; do
    case $file in ./usr/bin/tonesweep | ./usr/libexec/tonebeep/tonebeep-worker) continue ;; esac
    [ ! -f "$work/reference/$file" ] ||
        cmp -s "$work/deb/$file" "$work/reference/$file" ||
        problem "$file differs from the one in $reference"
done <<<"$files"

read -r -a bytes < <(od -An -v -w20 -N20 -tu1 "$work/deb/usr/bin/tonesweep")
[ "${bytes[*]:0:4}" = '127 69 76 70' ] || problem "usr/bin/tonesweep is not an ELF file"
found="${bytes[4]} $((bytes[18] + 256 * bytes[19]))"
[ "$found" = "$elf" ] ||
    problem "usr/bin/tonesweep is built for ELF class and machine '$found', not '$elf' ($arch)"
exit "$fail"
