#!/usr/bin/env bash
# A Debian package as built for an architecture, checked without installing it (it may be for
# another machine than this one): its control fields name that architecture and the same
# packages in Depends as the package it is compared with (the same package built for this
# machine), every ELF file in it is built for that architecture, and it holds the same files as
# that package, all but the ELF files byte for byte, once the multiarch folder (lib/<triplet>) of
# one architecture is read as the other's.
# Usage: deb_contents_test.sh PACKAGE.deb ARCHITECTURE REFERENCE.deb
#   ARCHITECTURE is Debian's name for it: amd64, arm64, armhf
set -euo pipefail
deb=$1 arch=$2 reference=$3
fail=0
problem() { echo "FAIL: $(basename "$deb"): $*"; fail=1; }

# Each architecture's multiarch triplet, ELF class and machine (e_ident[EI_CLASS], e_machine).
triplet_of() {
    case $1 in
        amd64) echo x86_64-linux-gnu ;;
        arm64) echo aarch64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
        *) echo "unknown architecture $1" >&2; exit 2 ;;
    esac
}
case $arch in
    amd64) elf='2 62' ;;
    arm64) elf='2 183' ;;
    armhf) elf='1 40' ;;
esac
triplet=$(triplet_of "$arch")
reference_triplet=$(triplet_of "$(dpkg-deb --field "$reference" Architecture)")

name=$(dpkg-deb --field "$reference" Package)
[ "$(dpkg-deb --field "$deb" Package)" = "$name" ] ||
    problem "package name is '$(dpkg-deb --field "$deb" Package)', not $name"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] ||
    problem "Architecture is '$(dpkg-deb --field "$deb" Architecture)', not $arch"
depends_names() { dpkg-deb --field "$1" Depends | tr ',' '\n' | awk 'NF { print $1 }' | sort; }
[ "$(depends_names "$deb")" = "$(depends_names "$reference")" ] ||
    problem "Depends '$(dpkg-deb --field "$deb" Depends)' names other packages than" \
        "'$(dpkg-deb --field "$reference" Depends)'"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/deb" "$work/reference"
dpkg-deb --extract "$deb" "$work/deb"
dpkg-deb --extract "$reference" "$work/reference"
files=$(cd "$work/deb" && find . ! -type d | sort)
expected=$(cd "$work/reference" && find . ! -type d | sed "s|/$reference_triplet/|/$triplet/|" | sort)
[ "$files" = "$expected" ] || problem "the files differ from those of $reference:
$(diff <(echo "$expected") <(echo "$files") || true)"

elf_files=0
while read -r file; do
    [ -f "$work/deb/$file" ] && [ ! -L "$work/deb/$file" ] || continue
    read -r -a bytes < <(od -An -v -w20 -N20 -tu1 "$work/deb/$file")
    if [ "${bytes[*]:0:4}" = '127 69 76 70' ]; then
        elf_files=$((elf_files + 1))
        found="${bytes[4]} $((bytes[18] + 256 * bytes[19]))"
        [ "$found" = "$elf" ] ||
            problem "$file is built for ELF class and machine '$found', not '$elf' ($arch)"
        continue
    fi
    reference_file=$work/reference/${file/\/$triplet\//\/$reference_triplet\/}
    [ ! -f "$reference_file" ] ||
        sed "s|$reference_triplet|$triplet|g" "$reference_file" | cmp -s - "$work/deb/$file" ||
        problem "$file differs from the one in $reference"
done <<<"$files"
# The reference's programs and libraries are this package's too.
reference_elf=$(cd "$work/reference" && find . -type f -exec sh -c \
    'head -c 4 "$1" | od -An -tx1 | grep -q "7f 45 4c 46" && echo "$1"' sh {} \; | wc -l)
[ "$elf_files" -eq "$reference_elf" ] ||
    problem "$elf_files ELF files, where $reference has $reference_elf"
exit "$fail"
