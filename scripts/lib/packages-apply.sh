#!/usr/bin/env bash
# The privileged step of ensure_packages (scripts/lib/packages.sh), run as root (through sudo
# unless the caller is root): adds the dpkg architectures and apt sources, installs the packages
# with the sound servers' user units put back as they were, and generates the locales. It sees
# only its arguments, which ensure_packages has worked out.
#
# Usage: bash scripts/lib/packages-apply.sh [--arch=A] [--suite=S] [--locale=L] [--unit=U]... \
#            -- PKG...
#        source scripts/lib/packages-apply.sh     (the user units' functions, for their test)

_packages_apply() {  # the usage's arguments
    local archs=() suites=() locales=() units=() arg
    while [ $# -gt 0 ]; do
        arg=$1; shift
        case $arg in
            --arch=*) archs+=("${arg#*=}") ;;
            --suite=*) suites+=("${arg#*=}") ;;
            --locale=*) locales+=("${arg#*=}") ;;
            --unit=*) units+=("${arg#*=}") ;;
            --) break ;;
        esac
    done
    local apt=(env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=300)
    for arg in "${archs[@]}"; do dpkg --add-architecture "$arg"; done
    for arg in "${suites[@]}"; do
        printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' "Suites: $arg" \
            'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
            >"/etc/apt/sources.list.d/$arg.sources"
    done

    if [ $# -gt 0 ]; then
        local before suites_used=() pkg
        for pkg; do
            [[ $pkg != */* || " ${suites_used[*]} " == *" ${pkg#*/} "* ]] ||
                suites_used+=("${pkg#*/}")
        done
        before=$(_packages_units_record "${units[@]}")
        "${apt[@]}" update -qq
        # Whatever happens to the install, the user units go back to how they were.
        # A package from another suite comes with -t, so that what it depends on may come from
        # there too; only those packages do.
        local status=0 plain=() pkg
        for pkg; do [[ $pkg == */* ]] || plain+=("$pkg"); done
        [ ${#plain[@]} -eq 0 ] ||
            "${apt[@]}" install -y -qq --no-install-recommends "${plain[@]}" >/dev/null ||
            status=$?
        for arg in "${suites_used[@]}"; do
            [ "$status" -eq 0 ] || break
            local from=()
            for pkg; do [[ $pkg != */"$arg" ]] || from+=("${pkg%/*}"); done
            "${apt[@]}" install -y -qq --no-install-recommends -t "$arg" "${from[@]}" >/dev/null ||
                status=$?
        done
        _packages_units_restore <<<"$before"
        [ "$status" -eq 0 ] || { echo "apt-get install failed (status $status)" >&2; return 1; }
    fi

    for arg in "${locales[@]}"; do
        # Listed in locale.gen, so that a later locale-gen keeps it.
        if ! grep -q "^${arg//./\\.} " /etc/locale.gen; then
            if grep -q "^# *${arg//./\\.} " /etc/locale.gen; then
                sed -i "s/^# *\(${arg//./\\.} \)/\1/" /etc/locale.gen
            else
                echo "$arg ${arg#*.}" >>/etc/locale.gen
            fi
        fi
        localedef -i "${arg%%.*}" -c -f "${arg#*.}" -A /usr/share/locale/locale.alias "$arg" ||
            [ $? -eq 1 ]  # 1: made, with warnings
    done
}

_packages_units_record() {  # UNIT...: one line per unit: UNIT STATE
    local unit
    for unit in "$@"; do echo "$unit $(_packages_unit_state "$unit")"; done
}

_packages_units_restore() {  # lines of _packages_units_record: each unit back to its state
    local unit state
    while read -r unit state; do
        [ "$(_packages_unit_state "$unit")" = "$state" ] || _packages_set_unit "$unit" "$state" ||
            echo "could not put the user unit $unit back to $state" >&2
    done
}

_packages_unit_state() {  # UNIT: enabled, disabled, masked or absent (for all users)
    local state
    if command -v systemctl >/dev/null; then
        state=$(LC_ALL=C systemctl --global is-enabled "$1" 2>/dev/null) || true
        case $state in
            enabled | masked) echo "$state" ;;
            "") echo absent ;;
            *) echo disabled ;;
        esac
    elif [ "$(readlink "/etc/systemd/user/$1" 2>/dev/null)" = /dev/null ]; then
        echo masked
    elif ! [ -e "/usr/lib/systemd/user/$1" ] && ! [ -e "/lib/systemd/user/$1" ]; then
        echo absent
    elif _packages_unit_helper is-enabled "$1" 2>/dev/null; then
        echo enabled
    else
        echo disabled
    fi
}

_packages_set_unit() {  # UNIT STATE: put UNIT back into STATE for all users
    local tool=(_packages_unit_helper)
    command -v systemctl >/dev/null && tool=(systemctl --quiet --global)
    case $2 in
        enabled) "${tool[@]}" enable "$1" ;;
        masked) "${tool[@]}" mask "$1" ;;
        # A unit that was not there is left disabled: later upgrades keep it so.
        *) "${tool[@]}" disable "$1" ;;
    esac
}

# Without systemctl (a container, a minimal system) the user units were enabled by the packages'
# postinst through deb-systemd-helper, which keeps its own record of the links it made
# (/var/lib/systemd/deb-systemd-user-helper-enabled): the same tool puts them back, so that the
# record stays true and a later upgrade's postinst sees the unit as disabled and leaves it so. It
# acts only when called as from a package's maintainer script, which names its package.
_packages_unit_helper() {  # ACTION UNIT: deb-systemd-helper's ACTION on the user unit UNIT
    local file package
    for file in "/usr/lib/systemd/user/$2" "/lib/systemd/user/$2" ""; do
        [ -z "$file" ] || ! [ -e "$file" ] || break
    done
    package=$(dpkg-query -S "$file" 2>/dev/null | awk -F': ' 'NR == 1 { print $1 }')
    DPKG_MAINTSCRIPT_PACKAGE=${package:-unknown} deb-systemd-helper --quiet --user "$1" "$2"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    _packages_apply "$@"
fi
