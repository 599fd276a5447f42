# Installs what the scripts need with apt-get: works out what is missing, says it all once, then
# does it all in one privileged step (as root, or one sudo: at most one password prompt). The
# step is a script of its own, scripts/lib/packages-apply.sh, which sees only its arguments.
#
# Usage: source scripts/lib/packages.sh
#   ensure_packages [--locale NAME]... [--plan-only] PKG...
#
#   PKG        a package name, optionally qualified:
#                NAME:ARCH       for a foreign architecture, added to dpkg first (libc6:arm64)
#                NAME/backports  from this release's backports, whose apt source (Debian's
#                                mirror, Debian's keyring) is added first (qemu-user/backports)
#   --locale   a locale to generate, e.g. de_DE.UTF-8 (package locales)
#   --plan-only  print what would be done, change nothing
#
# Installing a sound server enables its systemd user units for every user (the packages'
# postinst scripts do this on first install), which would change the server a desktop starts at
# its next login. The enablement of those units is recorded before and put back after.

# What building and playing the Linux program needs: ALSA, libpulse, through which the worker
# speaks to a sound server itself, and libsndfile, through which it decodes sound files.
LINUX_BUILD_PACKAGES=(g++ cmake make libasound2-dev libasound2-plugins libpulse-dev
    libsndfile1-dev)
# The private sound server and the tools that record and measure it.
SOUND_RIG_PACKAGES=(pulseaudio pulseaudio-utils libasound2-plugins sox procps)
# The memory checks: valgrind's memcheck (the sanitizers come with g++).
MEMORY_CHECK_PACKAGES=(valgrind)
# The private PipeWire of the benchmark, on top of SOUND_RIG_PACKAGES. pipewire-pulse installs
# beside pulseaudio on Debian 12; pipewire-alsa would not (it conflicts with pulseaudio) and is
# not needed: the worker reaches PipeWire through libpulse (and ALSA through the pulse plugin), as
# it reaches PulseAudio.
PIPEWIRE_RIG_PACKAGES=(pipewire pipewire-pulse wireplumber dbus-daemon)
# The scripts under another language and another user: a German locale, and a user made for
# the test (useradd and runuser come with every Debian system).
OWN_MACHINE_TEST_PACKAGES=(locales)
OWN_MACHINE_TEST_LOCALES=(de_DE.UTF-8)

# The Python package installed with pip into a virtual environment, offline: venv, and the build
# backend it names (setuptools; on Debian 12 it builds wheels with the wheel package).
PIP_INSTALL_TEST_PACKAGES=(python3-venv python3-setuptools python3-wheel)

# The desktop's sound theme, whose sounds winsound's aliases play in the Python tests.
SOUND_THEME_TEST_PACKAGES=(sound-theme-freedesktop)

# The release checks: lintian on the .debs, hardening-check (in devscripts) on the programs and
# library they hold, pefile to read the Windows program's manifest and version resource back (it
# brings python3, which loads the library with ctypes and writes the analyser test's made-up
# recordings), pkgconf (the pkg-config command) to build a C client against the installed -dev
# package.
RELEASE_CHECK_PACKAGES=(lintian devscripts python3-pefile pkgconf)

# The ARM forms of the Linux program, cross-built with Debian's cross compilers against the
# target's libraries from the multiarch archive, and run under qemu-user: the target's C and C++
# run-time libraries (and so its loader, which qemu then finds by itself), ALSA with its pulse
# plugin and libpulse for the recorded sweep, libsndfile for sound files, and GoogleTest for the
# unit tests. qemu-user is taken as it is found: the Windows rig may ask for the newer one from
# backports, which then wins.
ARM_BUILD_PACKAGES=(cmake make dpkg-dev qemu-user
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf)
ARM_TARGET_PACKAGES=()
for _arch in arm64 armhf; do
    ARM_TARGET_PACKAGES+=(libc6:$_arch libstdc++6:$_arch libasound2-dev:$_arch
        libasound2-plugins:$_arch libpulse-dev:$_arch libsndfile1-dev:$_arch
        libgtest-dev:$_arch)
done
unset _arch

# The privileged step, beside this file.
_PACKAGES_APPLY=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages-apply.sh

# The user units that decide which sound server a desktop session starts.
SOUND_SERVER_USER_UNITS=(pulseaudio.service pulseaudio.socket pipewire.service pipewire.socket
    pipewire-pulse.service pipewire-pulse.socket wireplumber.service)

_packages_installed() {  # PKG (NAME[:ARCH][/SUITE]): true if installed, from SUITE if one is named
    local name=${1%%/*} version
    version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name" 2>/dev/null) || return 1
    [ "${version%% *}" = installed ] || return 1
    case $1 in
        */*backports) [[ $version == *~bpo* ]] ;;
        *) return 0 ;;
    esac
}

ensure_packages() {
    local plan_only= locales=() packages=() arg
    while [ $# -gt 0 ]; do
        case $1 in
            --locale) locales+=("$2"); shift 2 ;;
            --locale=*) locales+=("${1#*=}"); shift ;;
            --plan-only) plan_only=1; shift ;;
            *) packages+=("$1"); shift ;;
        esac
    done
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")

    local missing=() archs=() suites=() new_locales=() pkg arch suite
    local foreign
    foreign=" $(dpkg --print-foreign-architectures | tr '\n' ' ') $(dpkg --print-architecture) "
    for arg in "${packages[@]}"; do
        pkg=${arg/%\/backports//$codename-backports}
        [[ " ${missing[*]} " == *" $pkg "* ]] && continue
        # One list may take a package as found and another ask for it from backports: the
        # backports one wins, so apt never puts in one version and then the other.
        [[ $pkg != */* && " ${packages[*]} " == *" $pkg/"* ]] && continue
        _packages_installed "$pkg" && continue
        missing+=("$pkg")
        arch=${pkg%%/*}
        if [[ $arch == *:* ]]; then
            arch=${arch##*:}
            [[ $foreign == *" $arch "* || " ${archs[*]} " == *" $arch "* ]] || archs+=("$arch")
        fi
        if [[ $pkg == */* ]]; then
            suite=${pkg#*/}
            _packages_have_suite "$suite" || [[ " ${suites[*]} " == *" $suite "* ]] ||
                suites+=("$suite")
        fi
    done
    for arg in "${locales[@]}"; do
        # grep reads all (no -q): locale -a must not be cut off under pipefail.
        LC_ALL=C locale -a 2>/dev/null | grep -ix "$(_packages_locale_id "$arg")" >/dev/null ||
            new_locales+=("$arg")
    done
    [ ${#missing[@]} -gt 0 ] || [ ${#new_locales[@]} -gt 0 ] || return 0

    echo "This machine needs, once (as root: through sudo unless run as root):"
    [ ${#archs[@]} -eq 0 ] || echo "  dpkg architectures: ${archs[*]}"
    [ ${#suites[@]} -eq 0 ] ||
        echo "  apt sources: ${suites[*]} (/etc/apt/sources.list.d/<suite>.sources)"
    [ ${#missing[@]} -eq 0 ] || echo "  packages: ${missing[*]}" | fold -s -w 100 | sed '2,$s/^/    /'
    [ ${#new_locales[@]} -eq 0 ] || echo "  locales: ${new_locales[*]} (/etc/locale.gen)"
    [ ${#missing[@]} -eq 0 ] ||
        echo "  (sound servers' user units stay enabled or disabled as they are now)"
    [ -z "$plan_only" ] || return 0

    local step=(bash "$_PACKAGES_APPLY")
    if [ "$(id -u)" -ne 0 ]; then
        step=(sudo "${step[@]}")
    fi
    "${step[@]}" "${archs[@]/#/--arch=}" "${suites[@]/#/--suite=}" \
        "${new_locales[@]/#/--locale=}" "${SOUND_SERVER_USER_UNITS[@]/#/--unit=}" -- \
        "${missing[@]}"
}

_packages_have_suite() {  # SUITE: true if an apt source already names SUITE
    grep -Eqs "^[^#]*[[:space:]]$1([[:space:]]|\$)" /etc/apt/sources.list \
        /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

_packages_locale_id() {  # de_DE.UTF-8 -> de_DE.utf8, as locale -a spells it
    local name=${1%%.*} charset=${1#*.}
    charset=$(tr '[:upper:]' '[:lower:]' <<<"${charset//-/}")
    echo "$name.$charset"
}
