#!/usr/bin/env bash
# Installing the other sound server on a desktop must leave it starting its own server at the
# next login. The packages' postinst scripts enable their systemd user units for every user on
# first install (deb-systemd-helper --user, "was-enabled defaults to true"); ensure_packages
# records the units' states before installing and puts them back after. Here each desktop is
# made in a private mount namespace, with the unit files of only its own server present; the
# other server's units then arrive and are enabled as their postinst does, the recorded states
# are put back, and a later upgrade of the package (its postinst run again) must not enable them
# either. Each case runs with systemctl where it is installed and again without it (hidden), as
# in a container or a minimal system, where deb-systemd-helper's own record is what counts.
# Usage: user_units_test.sh      (as root: it mounts private copies over the systemd folders;
#                                 exits 77, skipped, otherwise)
set -euo pipefail
lib=$(cd "$(dirname "$0")/../../scripts/lib" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, for a private mount namespace"; exit 77; }
units=/usr/lib/systemd/user
for unit in pulseaudio.service pipewire-pulse.socket wireplumber.service; do
    [ -e "$units/$unit" ] || { echo "SKIP: $units/$unit is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$units" "$work/units"

# DESKTOP (its server's units) | INSTALLED (the other server's units, as their packages enable)
cases=(
    "pipewire.service pipewire.socket pipewire-pulse.service pipewire-pulse.socket wireplumber.service|pulseaudio.service pulseaudio.socket"
    "pulseaudio.service pulseaudio.socket|pipewire.service pipewire.socket pipewire-pulse.service pipewire-pulse.socket wireplumber.service"
)

# What a postinst of Debian 12 does for each of its user units, on install and on upgrade.
postinst='export DPKG_MAINTSCRIPT_PACKAGE=sound-server DPKG_MAINTSCRIPT_NAME=postinst
for unit; do
    deb-systemd-helper --user unmask "$unit" >/dev/null || true
    if deb-systemd-helper --quiet --user was-enabled "$unit"; then
        deb-systemd-helper --user enable "$unit" >/dev/null || true
    else
        deb-systemd-helper --user update-state "$unit" >/dev/null || true
    fi
done >/dev/null 2>&1'

# With systemctl, and without: each changes the units its own way.
tools=(deb-systemd-helper)
! command -v systemctl >/dev/null || tools=(systemctl deb-systemd-helper)

fail=0
for tool in "${tools[@]}"; do
for case in "${cases[@]}"; do
    desktop=${case%%|*} installed=${case#*|}
    result=$(unshare -m bash -c '
        set -euo pipefail
        source "$1/packages.sh"; source "$1/packages-apply.sh"
        work=$2 desktop=$3 installed=$4 postinst=$5 tool=$6
        mount --make-rprivate /
        # Hidden from the shell (a PATH of every command but systemctl) and from
        # deb-systemd-helper, which looks at the file: one that cannot be executed is put there.
        if [ "$tool" != systemctl ]; then
            for file in /usr/bin/systemctl /bin/systemctl; do
                [ ! -e "$file" ] || mount --bind /dev/null "$file"
            done
            mkdir -p "$work/bin"
            for dir in /bin /sbin /usr/bin /usr/sbin /usr/local/bin /usr/local/sbin; do
                ln -sf "$dir"/* "$work/bin/" 2>/dev/null || true
            done
            rm -f "$work/bin/systemctl"
            PATH=$work/bin
        fi
        for dir in /etc/systemd/user /var/lib/systemd /usr/lib/systemd/user; do
            mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir"
        done
        # Every unit file of the machine but the sound servers'"'"', then the desktop'"'"'s own server.
        cp -a "$work/units/." /usr/lib/systemd/user/
        for unit in "${SOUND_SERVER_USER_UNITS[@]}"; do rm -f "/usr/lib/systemd/user/$unit"; done
        for unit in $desktop; do cp -a "$work/units/$unit" /usr/lib/systemd/user/; done
        bash -c "$postinst" postinst $desktop            # the desktop as it was set up
        before=$(_packages_units_record "${SOUND_SERVER_USER_UNITS[@]}")
        # What a login reads, whatever the states above say: the links that enable units.
        links() { find /etc/systemd/user -type l -printf "%p -> %l\n" | sort; }
        links_before=$(links)
        for unit in $installed; do cp -a "$work/units/$unit" /usr/lib/systemd/user/; done
        bash -c "$postinst" postinst $installed          # the install
        installed_state=$(_packages_units_record $installed)
        _packages_units_restore <<<"$before"
        # A unit not there before starts at no login, as a disabled one.
        before=${before//absent/disabled}
        after=$(_packages_units_record "${SOUND_SERVER_USER_UNITS[@]}")
        links_after=$(links)
        bash -c "$postinst" postinst $installed          # a later upgrade
        upgraded=$(_packages_units_record "${SOUND_SERVER_USER_UNITS[@]}")
        links_upgraded=$(links)
        echo "installed: $(tr "\n" " " <<<"$installed_state")"
        [ "$after" = "$before" ] || echo "FAIL: after the install: $(tr "\n" " " <<<"$after")"
        [ "$upgraded" = "$before" ] || echo "FAIL: after an upgrade: $(tr "\n" " " <<<"$upgraded")"
        [ "$links_after" = "$links_before" ] ||
            echo "FAIL: links after the install: $(tr "\n" " " <<<"$links_after")"
        [ "$links_upgraded" = "$links_before" ] ||
            echo "FAIL: links after an upgrade: $(tr "\n" " " <<<"$links_upgraded")"
        echo "kept: $(tr "\n" " " <<<"$before")"
    ' user-units "$lib" "$work" "$desktop" "$installed" "$postinst" "$tool" 2>&1) || fail=1
    echo "desktop with ${desktop%% *} ..., units changed with $tool:"
    sed 's/^/  /' <<<"$result"
    ! grep -q FAIL <<<"$result" || fail=1
done
done
exit "$fail"
