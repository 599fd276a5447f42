#!/usr/bin/env bash
# The Debian package as a user gets it: its control fields and contents, then installed on this
# machine, the command run from PATH, its manual page found by man, and everything gone again
# once the package is purged.
#
# This installs into the real system. It refuses to start when a tonesweep package or file is
# already there (it never replaces one), waits for any other run of itself on this machine, and
# purges what it installed even when a check fails or it is interrupted.
#
# Usage: deb_install_test.sh PACKAGE.deb      (as root, or as a user with sudo)
set -euo pipefail
deb=$(realpath "$1")
name=tonesweep
program=/usr/bin/tonesweep
man_page=/usr/share/man/man1/tonesweep.1.gz
docs=(/usr/share/doc/tonesweep/copyright /usr/share/doc/tonesweep/changelog.gz)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Wait for the dpkg lock rather than fail while apt runs elsewhere on the machine.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300)

fail() { echo "FAIL: $*"; exit 1; }

# The package as built.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "package name is '$(field Package)'"
[ "$(field Section)" = sound ] || fail "section is '$(field Section)', not sound"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[[ "$(field Depends)" == *libasound2* ]] ||
    fail "Depends does not name the ALSA library (was dpkg-shlibdeps run?): '$(field Depends)'"
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '.%s\n' "$program" "$man_page" "${docs[@]}" | sort)
[ "$files" = "$expected" ] ||
    fail "the package holds other files than the program, its manual page, copyright and changelog:
$files"

# One run at a time on this machine; the lock goes with this process.
lock=/tmp/tonesweep-package-test.lock
[ -e "$lock" ] || : >"$lock"
exec 9<"$lock"
flock -w 600 9 || fail "another package test has held $lock for 10 minutes"

status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != not-installed ]; then
    fail "a $name package is already here ($status, version" \
        "$(dpkg-query -W -f='${Version}' "$name")); this test does not replace it." \
        "Remove it first: dpkg --purge $name"
fi
for file in "$program" "$man_page" "${docs[@]}"; do
    [ ! -e "$file" ] ||
        fail "$file is already here, from outside any package; this test does not replace it"
done

work=$(mktemp -d)
installed=
cleanup() {
    if [ -n "$installed" ] && dpkg-query -W "$name" >/dev/null 2>&1; then
        "${apt[@]}" purge "$name" >/dev/null 2>&1 || "${sudo[@]}" dpkg --purge "$name" >/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Install, with apt resolving any missing dependency. Machines set up for containers often tell
# dpkg not to unpack manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d/); this page is let
# through so that it can be checked, since options on the command line take precedence.
installed=1
"${apt[@]}" --no-install-recommends -o DPkg::Options::=--path-include="$man_page" \
    install "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install $deb"; }
[ "$(dpkg-query -W -f='${db:Status-Status}' "$name")" = installed ] ||
    fail "not installed after apt-get install"

[ "$(command -v tonesweep)" = "$program" ] ||
    fail "tonesweep on PATH is '$(command -v tonesweep)', not $program"
# ALSA's default routed to a sound server that is not there, whatever this machine or its user
# has set up: every tone fails fast, and the run is silent and short.
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$work/asound.conf"
run_status=0
ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/asound.conf PULSE_SERVER=unix:$work/no-server \
    timeout 30 tonesweep >"$work/out" 2>&1 || run_status=$?
[ "$run_status" -eq 0 ] || fail "tonesweep exited with status $run_status"
[ ! -s "$work/out" ] || fail "tonesweep printed: $(cat "$work/out")"

found=$(env -u MANPATH man -w tonesweep) || fail "man -w tonesweep finds no manual page"
[ "$found" = "$man_page" ] || fail "man -w tonesweep finds '$found', not $man_page"

# Purged: dpkg no longer knows the package and none of its files is left.
"${apt[@]}" purge "$name" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge $name"; }
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] ||
    fail "$name is still known to dpkg after purge ($status)"
for file in "$program" "$man_page" "${docs[@]}"; do
    [ ! -e "$file" ] || fail "$file is left after purge"
done
installed=
echo "$name: package fields and contents, install, run, manual page and purge all as expected"
