#!/usr/bin/env bash
# A Debian package as built for an architecture, checked without installing it (it may be for
# another machine than this one): its control fields name that architecture and the libraries
# the program links, it holds exactly the program and its manual page, and the program in it is
# built for that architecture.
# Usage: deb_contents_test.sh PACKAGE.deb ARCHITECTURE      (a Debian name: amd64, arm64, armhf)
set -euo pipefail
deb=$1 arch=$2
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

files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/tonesweep ./usr/share/man/man1/tonesweep.1.gz | sort)
[ "$files" = "$expected" ] || problem "the package holds other files than the program and its manual page:
$files"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work"
read -r -a bytes < <(od -An -v -w20 -N20 -tu1 "$work/usr/bin/tonesweep")
[ "${bytes[*]:0:4}" = '127 69 76 70' ] || problem "usr/bin/tonesweep is not an ELF file"
found="${bytes[4]} $((bytes[18] + 256 * bytes[19]))"
[ "$found" = "$elf" ] || problem "usr/bin/tonesweep is built for ELF class and machine '$found', not '$elf' ($arch)"
exit "$fail"
