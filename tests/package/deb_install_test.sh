#!/usr/bin/env bash
# The Debian packages as a user gets them: the program's, the library's, the development
# package and the Python package, by their control fields and contents, then installed on this
# machine together, both commands run from PATH, their manual pages found by man, the command's
# bash completion loaded, the Python package imported by Debian's python3, and everything gone
# again once the packages are purged (the Python package's byte code too).
#
# This installs into the real system. It refuses to start when one of these packages or files is
# already there (it never replaces one), waits for any other run of itself on this machine, and
# purges what it installed even when a check fails or it is interrupted.
#
# Usage: deb_install_test.sh DIR      (DIR holds this machine's tonesweep_*.deb, libtonebeep1_*.deb,
#                                      libtonebeep-dev_*.deb and python3-tonebeep_*_all.deb; as
#                                      root, or a user with sudo)
set -euo pipefail
dir=$(realpath "$1")
source "$(cd "$(dirname "$0")" && pwd)/installing.sh"
installing_as_root
# Wait for the dpkg lock rather than fail while apt runs elsewhere on the machine.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300)

fail() { echo "FAIL: $*"; exit 1; }

libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
man1=/usr/share/man/man1
python_dir=/usr/lib/python3/dist-packages/tonebeep
# Each package: its section, its architecture, the package of this project its Depends must name,
# the start of its synopsis (its own, not one every package shares), and its files (and its
# copyright and changelog in /usr/share/doc/PACKAGE). The packages of the system's libraries
# that its Depends must name are worked out below, as the release names them.
names=(tonesweep libtonebeep1 libtonebeep-dev python3-tonebeep)
declare -A section=([tonesweep]=sound [libtonebeep1]=libs [libtonebeep-dev]=libdevel
    [python3-tonebeep]=python)
this_arch=$(dpkg --print-architecture)
declare -A architecture=([tonesweep]=$this_arch [libtonebeep1]=$this_arch
    [libtonebeep-dev]=$this_arch [python3-tonebeep]=all)
declare -A depends=([tonesweep]=libtonebeep1 [libtonebeep-dev]=libtonebeep1
    [python3-tonebeep]='libtonebeep1 (>= 1.5.0)')
declare -A synopsis=([tonesweep]='play a rising sweep of tones'
    [libtonebeep1]='sine tones on ALSA' [libtonebeep-dev]='sine tones on ALSA'"'"'s default output - dev'
    [python3-tonebeep]='sine tones on the sound card from Python')
declare -A contents=(
    [tonesweep]="/usr/bin/tonesweep /usr/bin/tonebeep $man1/tonesweep.1.gz $man1/tonebeep.1.gz
        /usr/share/bash-completion/completions/tonebeep"
    [libtonebeep1]="$libdir/libtonebeep.so.1 $libdir/libtonebeep.so.1.5.0
        /usr/libexec/tonebeep/tonebeep-worker
        /usr/lib/udev/rules.d/70-tonebeep-pc-speaker.rules
        /usr/share/lintian/overrides/libtonebeep1"
    [libtonebeep-dev]="/usr/include/tonebeep/tonebeep.h /usr/include/tonebeep/windows_beep.h
        $libdir/libtonebeep.so $libdir/pkgconfig/tonebeep.pc
        $libdir/cmake/tonebeep/tonebeepConfig.cmake
        $libdir/cmake/tonebeep/tonebeepConfigVersion.cmake
        $libdir/cmake/tonebeep/tonebeepTargets.cmake
        $libdir/cmake/tonebeep/tonebeepTargets-relwithdebinfo.cmake"
    [python3-tonebeep]="$python_dir/__init__.py $python_dir/winsound.py")
# The packages dpkg-shlibdeps names for the ELF files under DIR (a package unpacked), one a line:
# those of the system's libraries they load (libasound2 on Debian 12, libasound2t64 on 13, the C
# and C++ run-time libraries), not the project's own, which only the build tree has.
system_library_packages() {  # fails where there are ELF files but dpkg-shlibdeps names nothing
    local root=$1 probe elves=() file found=
    probe=$(mktemp -d)
    mkdir "$probe/debian"
    printf 'Source: probe

Package: probe
Architecture: any
' >"$probe/debian/control"
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && elves+=("$file")
    done < <(find "$root" -type f -print0)
    if [ ${#elves[@]} -gt 0 ]; then
        # The project's own library is found in its unpacked package, with no shlibs to read.
        found=$(cd "$probe" && dpkg-shlibdeps -O --ignore-missing-info \
            -l"$unpacked/libtonebeep1$libdir" "${elves[@]}" 2>/dev/null |
            sed -n 's/^shlibs:Depends=//p' | sed 's/[,|]/\n/g' | sed 's/^ *//; s/[ :(].*//' |
            { grep -v -e '^libtonebeep' -e '^$' || true; } | sort -u) || true
    fi
    rm -rf "$probe"
    [ ${#elves[@]} -eq 0 ] || [ -n "$found" ] || return 1
    [ -z "$found" ] || echo "$found"
}

depends_names() {  # DEPENDS PACKAGE: true if the Depends field DEPENDS names PACKAGE
    [[ ", $1" == *", $2"[\ ,]* || "$1" == *", $2" || "$1" == "$2" ]]
}

debs=()
all_files=()
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for name in "${names[@]}"; do
    deb=$(echo "$dir/${name}_"*.deb)
    [ -f "$deb" ] || fail "no ${name}_*.deb in $dir"
    dpkg-deb -x "$deb" "$unpacked/$name"
done
for name in "${names[@]}"; do
    deb=$(echo "$dir/${name}_"*.deb)
    [ -f "$deb" ] || fail "no ${name}_*.deb in $dir"
    debs+=("$deb")
    field() { dpkg-deb --field "$deb" "$1"; }
    [ "$(field Section)" = "${section[$name]}" ] ||
        fail "$name: section is '$(field Section)', not ${section[$name]}"
    [ "$(field Architecture)" = "${architecture[$name]}" ] ||
        fail "$name: architecture is '$(field Architecture)', not ${architecture[$name]}"
    [ -n "$(field Maintainer)" ] || fail "$name: no Maintainer field"
    [ -z "${depends[$name]:-}" ] || depends_names "$(field Depends)" "${depends[$name]}" ||
        fail "$name: Depends does not name ${depends[$name]}: '$(field Depends)'"
    libraries=$(system_library_packages "$unpacked/$name") ||
        fail "$name: dpkg-shlibdeps finds no library package for its programs"
    for library in $libraries; do
        depends_names "$(field Depends)" "$library" ||
            fail "$name: Depends does not name $library, as dpkg-shlibdeps does: '$(field Depends)'"
    done
    [[ "$(field Description | head -1)" == "${synopsis[$name]}"* ]] ||
        fail "$name: the synopsis is '$(field Description | head -1)'"
    # shellcheck disable=SC2086 # the lists are split on white space
    expected=$(printf '.%s\n' ${contents[$name]} "/usr/share/doc/$name/copyright" \
        "/usr/share/doc/$name/changelog.gz" | sort)
    files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    [ "$files" = "$expected" ] || fail "$name holds other files than expected:
$(diff <(echo "$expected") <(echo "$files") || true)"
    while read -r file; do all_files+=("${file#.}"); done <<<"$files"
done

installing_alone
installing_none_of "${names[@]}"
for file in "${all_files[@]}"; do
    [ ! -e "$file" ] && [ ! -L "$file" ] ||
        fail "$file is already here, from outside any package; this test does not replace it"
done

work=$(mktemp -d)
installed=
cleanup() {
    if [ -n "$installed" ]; then
        "${apt[@]}" purge "${names[@]}" >/dev/null 2>&1 ||
            "${sudo[@]}" dpkg --purge "${names[@]}" >/dev/null 2>&1 || true
    fi
    rm -rf "$work" "$unpacked"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Install, with apt resolving any missing dependency. Machines set up for containers often tell
# dpkg not to unpack manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d/); this page is let
# through so that it can be checked, since options on the command line take precedence.
installed=1
"${apt[@]}" --no-install-recommends -o DPkg::Options::=--path-include="$man1/tone*" \
    install "${debs[@]}" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install ${debs[*]}"; }
for name in "${names[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$name")" = installed ] ||
        fail "$name is not installed after apt-get install"
done
# The dynamic linker finds the library through its cache, brought up to date by the trigger
# (grep reads all, no -q: ldconfig must not be cut off under pipefail). With /usr merged it may
# name the library by its path under /lib. ldconfig is named by its path: a user's PATH has no
# sbin folder.
/sbin/ldconfig -p | grep -E "libtonebeep\.so\.1 .*=> (/usr)?${libdir#/usr}/libtonebeep\.so\.1\$" >/dev/null ||
    fail "ldconfig's cache does not list $libdir/libtonebeep.so.1"

for command in tonesweep tonebeep; do
    [ "$(command -v "$command")" = "/usr/bin/$command" ] ||
        fail "$command on PATH is '$(command -v "$command")', not /usr/bin/$command"
done
# ALSA's default routed to a sound server that is not there, whatever this machine or its user
# has set up: every tone fails fast, and the run is silent and short.
source "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/sound-rig.sh"
rig_no_server "$work"
run_status=0
timeout 30 tonesweep >"$work/out" 2>&1 || run_status=$?
[ "$run_status" -eq 0 ] || fail "tonesweep exited with status $run_status"
[ ! -s "$work/out" ] || fail "tonesweep printed: $(cat "$work/out")"
# tonebeep, unlike tonesweep, says that it could not play: one line, status 1.
run_status=0
timeout 30 tonebeep -r 3 >"$work/out" 2>"$work/err" || run_status=$?
[ "$run_status" -eq 1 ] || fail "tonebeep with no sound server exited with status $run_status"
[ ! -s "$work/out" ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
    fail "tonebeep with no sound server printed: $(cat "$work/out" "$work/err")"
version=$(tonebeep --version)
[ "$version" = "tonebeep $(dpkg-deb --field "${debs[0]}" Version) (libtonebeep 1.5.0)" ] ||
    fail "tonebeep --version says '$version'"

# bash-completion loads a command's completion from its file by the command's name.
completion=$(bash -c 'source /usr/share/bash-completion/completions/tonebeep && complete -p tonebeep')
[ "$completion" = "complete -F _tonebeep tonebeep" ] ||
    fail "the installed bash completion sets up '$completion'"
# Debian's python3 finds the Python package, over the installed library.
imported=$(/usr/bin/python3 -c 'import tonebeep, tonebeep.winsound; print(tonebeep.__file__,
    tonebeep.library_version(), tonebeep.winsound.MB_ICONHAND)') ||
    fail "/usr/bin/python3 cannot import tonebeep and tonebeep.winsound"
[ "$imported" = "$python_dir/__init__.py 1.5.0 16" ] || fail "the Python package reads '$imported'"

for command in tonesweep tonebeep; do
    found=$(env -u MANPATH man -w "$command") || fail "man -w $command finds no manual page"
    [ "$found" = "$man1/$command.1.gz" ] ||
        fail "man -w $command finds '$found', not $man1/$command.1.gz"
done

# Purged: dpkg no longer knows the packages and none of their files is left.
"${apt[@]}" purge "${names[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge ${names[*]}"; }
for name in "${names[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] ||
        fail "$name is still known to dpkg after purge ($status)"
done
for file in "${all_files[@]}"; do
    [ ! -e "$file" ] && [ ! -L "$file" ] || fail "$file is left after purge"
done
! /sbin/ldconfig -p | grep libtonebeep.so.1 >/dev/null ||
    fail "ldconfig's cache still lists libtonebeep.so.1"
[ ! -e "$python_dir" ] || fail "$python_dir is left after purge: $(find "$python_dir")"
installed=
echo "${names[*]}: package fields and contents, install, both commands, manual pages," \
    "completion, the Python package and purge all as expected"
