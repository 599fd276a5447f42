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

# The ARM forms of the Linux program, cross-built with Debian's cross compilers against the
# target's libraries from the multiarch archive, and run under qemu-user: the target's C and C++
# run-time libraries (and so its loader, which qemu then finds by itself), ALSA with its pulse
# plugin for the recorded sweep, and GoogleTest for the unit tests. qemu-user is taken as it is
# found: the Windows rig may have put in the newer one from backports.
ARM_FOREIGN_ARCHITECTURES=(arm64 armhf)
ARM_BUILD_PACKAGES=(cmake make dpkg-dev qemu-user
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf)
ARM_TARGET_PACKAGES=(libc6 libstdc++6 libasound2-dev libasound2-plugins libgtest-dev)

# Adds the foreign architectures given that dpkg does not have yet; the package lists are then
# read again on the next install. Adding them all before the first install reads them only once.
ensure_foreign_architectures() {
    local arch
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    for arch in "$@"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" && continue
        "${sudo[@]}" dpkg --add-architecture "$arch" || return 1
        unset PACKAGES_UPDATED
    done
}

# Installs what the ARM builds and their tests need: ARM_BUILD_PACKAGES, and ARM_TARGET_PACKAGES
# for each of ARM_FOREIGN_ARCHITECTURES.
ensure_arm_packages() {
    local arch targets=()
    ensure_foreign_architectures "${ARM_FOREIGN_ARCHITECTURES[@]}" || return 1
    for arch in "${ARM_FOREIGN_ARCHITECTURES[@]}"; do
        targets+=("${ARM_TARGET_PACKAGES[@]/%/:$arch}")
    done
    ensure_packages "${ARM_BUILD_PACKAGES[@]}" "${targets[@]}"
}
