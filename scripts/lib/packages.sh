# Installs Debian packages that are missing, with apt-get, as root or through sudo.
# Usage: source scripts/lib/packages.sh; ensure_packages pkg...

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    if [ -z "${PACKAGES_UPDATED:-}" ]; then
        "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq || return 1
        PACKAGES_UPDATED=1
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
        install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
}

# What building and playing the Linux program needs.
LINUX_BUILD_PACKAGES=(g++ cmake make libasound2-dev libasound2-plugins)
# The private sound server and the tools that record and measure it.
SOUND_RIG_PACKAGES=(pulseaudio pulseaudio-utils libasound2-plugins sox procps)
# The memory checks: valgrind's memcheck (the sanitizers come with g++).
MEMORY_CHECK_PACKAGES=(valgrind)
# The private PipeWire of the benchmark, on top of SOUND_RIG_PACKAGES. pipewire-pulse installs
# beside pulseaudio on Debian 12; pipewire-alsa would not (it conflicts with pulseaudio) and is
# not needed: ALSA reaches PipeWire through the pulse plugin, as it reaches PulseAudio.
PIPEWIRE_RIG_PACKAGES=(pipewire pipewire-pulse wireplumber dbus-daemon)
# The release checks: lintian on the .deb, hardening-check (in devscripts) on the program it
# holds, python3 to read the Windows program's version resource back.
RELEASE_CHECK_PACKAGES=(lintian devscripts python3)
