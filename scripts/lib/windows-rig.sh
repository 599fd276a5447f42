# Runs the 32-bit Windows build on this Linux machine: Wine, headless, in a private prefix under
# the build tree. 64-bit Wine runs natively and keeps its services there; the 32-bit program's
# own process runs Debian's i386 Wine loader, natively where the kernel runs 32-bit x86 code and
# otherwise under qemu-i386 (the backports build: the older one takes over a minute a process).
#
# Usage (sourced):
#   windows_rig_packages         set WINDOWS_RIG_PACKAGES: the cross compiler, Wine and, where
#                                needed, qemu-i386, for ensure_packages (scripts/lib/packages.sh)
#   windows_rig_setup DIR        make the rig in DIR; the first time also a fresh prefix (~20 s)
#   windows_rig_wine DIR ARG...  run Wine in the rig, e.g. windows_rig_wine DIR prog.exe args
#   windows_rig_server DIR ARG.. run the rig's wineserver: -p keeps it up, -k stops it
# Wine's own messages are off unless WINEDEBUG says otherwise.

WINDOWS_BUILD_PACKAGES=(cmake make g++-mingw-w64-i686-win32 binutils-mingw-w64-i686)
WINE_PACKAGES=(wine64 libwine wine32:i386)
WINE_BINDIR=/usr/lib/wine                       # Debian's Wine loaders and wineserver
WINE_LIBDIR=/usr/lib/x86_64-linux-gnu/wine      # 64-bit Wine's libraries and DLLs
WINE_DATADIR=/usr/share/wine

windows_rig_native32() {  # true if this kernel runs the i386 Wine loader as it is
    "$WINE_BINDIR/wine" --version >/dev/null 2>&1
}

# Whether this kernel runs 32-bit x86 code, asked before Wine is there: a 92-byte static i386
# program that only exits with status 7. It is written under the build tree, as /tmp may be
# mounted noexec.
_windows_rig_kernel_runs_i386() {
    local probe status=0
    probe=$(mkdir -p "$_WINDOWS_RIG_ROOT/build" &&
        mktemp "$_WINDOWS_RIG_ROOT/build/i386-probe.XXXXXX") || return 1
    printf '%b' '\x7fELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x03\0\x01\0\0\0' \
        '\x54\x80\x04\x08\x34\0\0\0\0\0\0\0\0\0\0\0\x34\0\x20\0\x01\0\0\0\0\0\0\0' \
        '\x01\0\0\0\0\0\0\0\0\x80\x04\x08\0\x80\x04\x08\x5c\0\0\0\x5c\0\0\0\x05\0\0\0' \
        '\0\x10\0\0\xb8\x01\0\0\0\xbb\x07\0\0\0\xcd\x80' >"$probe"
    chmod +x "$probe"
    "$probe" 2>/dev/null || status=$?
    rm -f "$probe"
    [ "$status" -eq 7 ]
}
_WINDOWS_RIG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# windows_rig_packages: sets WINDOWS_RIG_PACKAGES to what the rig needs on this machine, for
# ensure_packages (scripts/lib/packages.sh): the cross compiler, Wine (i386 for the program's own
# process) and, where the kernel runs no 32-bit code, qemu-user: on Debian 12 from backports (the
# older one takes over a minute a process), and only that package comes from there.
windows_rig_packages() {
    if [ "$(dpkg --print-architecture)" != amd64 ]; then
        echo "windows-rig: needs an amd64 machine" >&2
        return 1
    fi
    WINDOWS_RIG_PACKAGES=("${WINDOWS_BUILD_PACKAGES[@]}" "${WINE_PACKAGES[@]}")
    _windows_rig_kernel_runs_i386 && return 0
    # Debian 12's own qemu-user (7.2) is the slow one; later releases' own is newer than that.
    if [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ]; then
        WINDOWS_RIG_PACKAGES+=(qemu-user/backports)
    else
        WINDOWS_RIG_PACKAGES+=(qemu-user)
    fi
}

_windows_rig_bindir() {  # DIR: where the rig's 64-bit Wine loader is
    if windows_rig_native32; then echo "$WINE_BINDIR"; else echo "$(cd "$1" && pwd)/lib/wine"; fi
}

# Without native 32-bit support, the rig has a loader directory of its own. Wine takes the
# resolved location of its 64-bit loader as its bindir and starts every 32-bit process as
# "<bindir>/wine-preloader <bindir>/wine ARGS", so the loader is a copy (a link would resolve
# to the system's) and wine-preloader hands the process to qemu-i386. Wine finds its libraries
# and data relative to the bindir, hence the links beside it.
_windows_rig_make_bindir() {  # DIR
    local bin=$1/lib/wine
    mkdir -p "$bin" "$1/lib/x86_64-linux-gnu" "$1/share" || return 1
    cmp -s "$WINE_BINDIR/wine64" "$bin/wine64" || cp -f "$WINE_BINDIR/wine64" "$bin/wine64" ||
        return 1
    ln -sfn "$WINE_BINDIR/wine" "$bin/wine"
    ln -sfn "$WINE_BINDIR/wineserver" "$bin/wineserver"
    ln -sfn "$WINE_LIBDIR" "$1/lib/x86_64-linux-gnu/wine"
    ln -sfn "$WINE_DATADIR" "$1/share/wine"
    cat >"$bin/wine-preloader" <<EOF
#!/bin/sh
# Wine calls this as: wine-preloader LOADER ARGS. The i386 loader runs under qemu-i386.
shift
exec qemu-i386 $WINE_BINDIR/wine "\$@"
EOF
    chmod +x "$bin/wine-preloader"
}

windows_rig_setup() {  # DIR
    local dir
    dir=$(mkdir -p "$1" && cd "$1" && pwd) || return 1
    if ! windows_rig_native32; then
        command -v qemu-i386 >/dev/null || {
            echo "windows-rig: no qemu-i386; install WINDOWS_RIG_PACKAGES (scripts/test does)" >&2
            return 1
        }
        _windows_rig_make_bindir "$dir" || return 1
    fi
    [ -f "$dir/prefix/system.reg" ] && return 0
    rm -rf "$dir/prefix"
    echo "windows-rig: making a Wine prefix in $dir/prefix"
    if ! WINEARCH=win64 windows_rig_wine "$dir" wineboot -i >"$dir/wineboot.log" 2>&1 ||
        ! windows_rig_server "$dir" -w; then
        cat "$dir/wineboot.log" >&2
        rm -rf "$dir/prefix"
        return 1
    fi
}

_windows_rig_env() {  # DIR COMMAND...: run COMMAND with the rig's environment, without a display
    local dir
    dir=$(cd "$1" && pwd) || return 1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY \
        WINEPREFIX="$dir/prefix" \
        WINEDEBUG="${WINEDEBUG:--all}" \
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" \
        "$@"
}

windows_rig_wine() {  # DIR ARG...
    _windows_rig_env "$1" "$(_windows_rig_bindir "$1")/wine64" "${@:2}"
}

windows_rig_server() {  # DIR ARG...
    _windows_rig_env "$1" "$(_windows_rig_bindir "$1")/wineserver" "${@:2}"
}
