#!/usr/bin/env bash
# A Debian package as built for an architecture, checked without installing it (it may be for
# another machine than this one): its control fields name that architecture and, in Depends,
# every package that the package it is compared with (the same package built for this machine)
# depends on (armhf adds libgcc-s1), every ELF file in it is built for that architecture, and it
# holds the same files as that package, all but the ELF files byte for byte, once the multiarch
# folder (lib/<triplet>) and the size of a pointer (CMake's package version file) of one
# architecture are read as the other's.
# Usage: deb_contents_test.sh PACKAGE.deb ARCHITECTURE REFERENCE.deb
#        deb_contents_test.sh PACKAGES_DIR ARCHITECTURE REFERENCE_DIR   (exits 77 without it)
#   ARCHITECTURE is Debian's name for it: amd64, arm64, armhf
set -euo pipefail
if [ -d "$1" ]; then  # a build's packages folder, each package against its namesake in DIR
    [ -d "$3" ] || { echo "SKIP: no packages of this machine in $3 to compare with"; exit 77; }
    status=0
    for deb in "$1"/*.deb; do
        name=$(dpkg-deb --field "$deb" Package)
        "$0" "$deb" "$2" "$(echo "$3/${name}_"*.deb)" || status=1
    done
    exit "$status"
fi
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
pointer_size_of() { [ "$1" = armhf ] && echo 4 || echo 8; }
case $arch in
    amd64) elf='2 62' ;;
    arm64) elf='2 183' ;;
    armhf) elf='1 40' ;;
esac
triplet=$(triplet_of "$arch")
reference_arch=$(dpkg-deb --field "$reference" Architecture)
reference_triplet=$(triplet_of "$reference_arch")
# How a file of the reference reads for this architecture.
as_this_arch=(-e "s|$reference_triplet|$triplet|g")
[ "$(pointer_size_of "$arch")" = "$(pointer_size_of "$reference_arch")" ] ||
    as_this_arch+=(-e "/SIZEOF_VOID_P/s|\"$(pointer_size_of "$reference_arch")\"|\"$(pointer_size_of "$arch")\"|g"
        -e "s|math(EXPR installedBits \"$(pointer_size_of "$reference_arch") \* 8\")|math(EXPR installedBits \"$(pointer_size_of "$arch") * 8\")|")

name=$(dpkg-deb --field "$reference" Package)
[ "$(dpkg-deb --field "$deb" Package)" = "$name" ] ||
    problem "package name is '$(dpkg-deb --field "$deb" Package)', not $name"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] ||
    problem "Architecture is '$(dpkg-deb --field "$deb" Architecture)', not $arch"
depends_names() { dpkg-deb --field "$1" Depends | tr ',' '\n' | awk 'NF { print $1 }' | sort; }
missing=$(comm -13 <(depends_names "$deb") <(depends_names "$reference"))
[ -z "$missing" ] ||
    problem "Depends '$(dpkg-deb --field "$deb" Depends)' does not name" $missing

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
        sed "${as_this_arch[@]}" "$reference_file" | cmp -s - "$work/deb/$file" ||
        problem "$file differs from the one in $reference"
done <<<"$files"
# The reference's programs and libraries are this package's too.
reference_elf=$(cd "$work/reference" && find . -type f -exec sh -c \
    'head -c 4 "$1" | od -An -tx1 | grep -q "7f 45 4c 46" && echo "$1"' sh {} \; | wc -l)
[ "$elf_files" -eq "$reference_elf" ] ||
    problem "$elf_files ELF files, where $reference has $reference_elf"
exit "$fail"
