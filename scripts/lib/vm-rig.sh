# A virtual machine with real kernel sound drivers, for tests on them: Debian's own kernel and
# modules booted by qemu-system-x86_64 under TCG (no KVM, no sound hardware on the host) from a
# small busybox initramfs made here, holding the programs under test with every library they
# load and ALSA's files. The guest plays on a real kernel card: snd-aloop's loopback (recorded in
# the guest) or QEMU's emulated AC97 (snd-intel8x0; QEMU writes what it plays to a WAV file on
# the host), or on the PC speaker (pcspkr; QEMU plays it into a sound server on the host). A folder of the host is the guest's /mnt, over 9p: the case script goes in, the
# recordings and logs come out.
#
# Usage (sourced):
#   VM_RIG_PACKAGES                 what the rig needs on the host (for ensure_packages)
#   vm_rig_build DIR FILE...        makes DIR/vmlinuz and DIR/initrd.img (again whenever a FILE
#                                   changed; the kernel is fetched once); each FILE (a program or
#                                   a library) goes in /opt/tonesweep, with every library it
#                                   needs where the host has it
#   vm_rig_run DIR SHARE SECONDS [QEMU ARGS...]
#                                   boots the guest, which runs SHARE/case.sh as /mnt/case.sh
#                                   (its output in SHARE/case.log, its status in
#                                   SHARE/case.status) and powers off; the VM is killed after
#                                   SECONDS whatever happens. Status 0 when the case said 0.

VM_RIG_PACKAGES=(qemu-system-x86 cpio sox python3
    # QEMU's PulseAudio output (audio-pa.so), which plays the emulated PC speaker in real time.
    qemu-system-gui
    # What the guest takes from the host (VM_RIG_HOST_FILES).
    alsa-utils libasound2-plugins pulseaudio pulseaudio-utils
    pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon)
# The guest's kernel: the package Debian's metapackage depends on now.
VM_RIG_KERNEL_PACKAGE=linux-image-amd64
# The modules the guest can load, with what they depend on: the sound cards', the PC speaker's
# (pcspkr, with evdev for its event device) and the share's. The guest loads only the share's by
# itself; a case loads what it plays on.
VM_RIG_MODULES=(snd-aloop snd-intel8x0 pcspkr evdev 9p 9pnet_virtio virtio_pci)
# What the guest takes from the host, at the same paths, with every library the programs and
# plugins among them load: ALSA's tools (the controls, the recorder, the mixer), ALSA's pulse
# plugin, and PulseAudio to drive a card as a desktop's does. A folder named for its package's
# version is a pattern (pulse-*), so that each release's is found.
VM_RIG_HOST_FILES=(
    /usr/bin/aplay /usr/bin/arecord /usr/bin/amixer /usr/share/alsa
    /usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so
    /usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_ctl_pulse.so
    /usr/bin/pulseaudio /usr/bin/pactl '/usr/lib/pulse-*'
    /usr/lib/x86_64-linux-gnu/pulseaudio
    # PipeWire with WirePlumber and its Pulse server, on a private session bus.
    /usr/bin/pipewire /usr/bin/pipewire-pulse /usr/bin/wireplumber /usr/bin/wpctl
    /usr/bin/pw-cli /usr/bin/pw-dump /usr/bin/dbus-daemon
    /usr/share/pipewire /usr/share/wireplumber /usr/share/alsa-card-profile
    /usr/share/dbus-1/session.conf
    /usr/lib/x86_64-linux-gnu/pipewire-0.3 /usr/lib/x86_64-linux-gnu/spa-0.2
    '/usr/lib/x86_64-linux-gnu/wireplumber-0.*'
)

_vm_rig_host_files() {  # each of VM_RIG_HOST_FILES, a pattern expanded: one path a line
    local file found
    for file in "${VM_RIG_HOST_FILES[@]}"; do
        found=$(compgen -G "$file") || { echo "vm-rig: nothing here is $file" >&2; return 1; }
        echo "$found"
    done
}

_vm_rig_unpacked() {  # DIR NAME: the path under DIR of the unpacked kernel's or busybox's file
    # Under /usr where the release has merged / into it (Debian 13), beside it where not.
    local path
    for path in "$1/$2" "$1/usr/$2"; do
        compgen -G "$path" >/dev/null && { compgen -G "$path" | head -n1; return 0; }
    done
    echo "vm-rig: no $2 in the unpacked kernel and busybox" >&2
    return 1
}

_vm_rig_libraries() {  # PATH...: the libraries the dynamic loader would load for the ELF files
    local elves
    elves=$(find "$@" -type f \( -perm -u+x -o -name '*.so*' \) 2>/dev/null)
    # shellcheck disable=SC2086 # one path a line, none with blanks
    ldd $elves 2>/dev/null |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u
}

_vm_rig_kernel() {  # DIR: Debian's kernel, its modules and busybox unpacked in DIR/unpacked, once
    local dir=$1
    [ -f "$dir/unpacked/.complete" ] && return 0
    rm -rf "$dir/unpacked" "$dir/debs"
    mkdir -p "$dir/debs"
    (
        set -euo pipefail
        cd "$dir/debs"
        local kernel_package
        kernel_package=$(apt-cache depends "$VM_RIG_KERNEL_PACKAGE" 2>/dev/null |
            awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
        if [ -z "$kernel_package" ]; then
            echo "vm-rig: no kernel package behind $VM_RIG_KERNEL_PACKAGE (is apt's list fresh?)" >&2
            exit 1
        fi
        # Downloaded and unpacked only: nothing is installed on the host.
        apt-get download -q "$kernel_package" busybox-static >download.log 2>&1 ||
            { cat download.log >&2; exit 1; }
        for deb in ./*.deb; do dpkg-deb -x "$deb" ../unpacked; done
        local modules busybox
        modules=$(_vm_rig_unpacked ../unpacked 'lib/modules/*')
        busybox=$(_vm_rig_unpacked ../unpacked bin/busybox)
        # Modules compressed (Debian 13: .ko.xz) are unpacked once here, so that busybox's
        # depmod reads them and the guest's modprobe loads them as they are.
        python3 - "$modules" <<'PY'
import gzip, lzma, os, sys
openers = {".xz": lzma.open, ".gz": gzip.open}
for folder, _, names in os.walk(sys.argv[1]):
    for name in names:
        stem, suffix = os.path.splitext(name)
        if stem.endswith(".ko") and suffix in openers:
            path = os.path.join(folder, name)
            with openers[suffix](path) as packed, open(os.path.join(folder, stem), "wb") as out:
                out.write(packed.read())
            os.remove(path)
PY
        # On a release whose modules.* came with the package, its modules.dep would still name
        # the compressed files: made again from the modules as they are now.
        "$busybox" depmod -b "${modules%/lib/modules/*}" "${modules##*/}"
    ) || return 1
    rm -rf "$dir/debs"
    touch "$dir/unpacked/.complete"
}

vm_rig_build() {
    local dir files=() file
    dir=$(realpath -m "$1")
    shift
    for file in "$@"; do files+=("$(realpath -s "$file")"); done
    set -- "${files[@]}"
    _vm_rig_kernel "$dir" || return 1
    # Made again whenever one of the programs changed.
    local inputs
    inputs=$(sha256sum "$@" "${BASH_SOURCE[0]}" | sha256sum | cut -d' ' -f1)
    [ -f "$dir/initrd.img" ] && [ "$(cat "$dir/initrd.inputs" 2>/dev/null)" = "$inputs" ] &&
        return 0
    local work
    work=$(mktemp -d)
    (
        set -euo pipefail
        cd "$work"
        local unpacked=$dir/unpacked version modules busybox kernel
        modules=$(_vm_rig_unpacked "$unpacked" 'lib/modules/*')
        busybox=$(_vm_rig_unpacked "$unpacked" bin/busybox)
        version=${modules##*/}
        kernel=$(_vm_rig_unpacked "$unpacked" "boot/vmlinuz-$version")
        local root=initramfs
        mkdir -p "$root"/{bin,dev,proc,sys,mnt,tmp,etc,opt/tonesweep,lib/modules/"$version"}
        cp "$busybox" "$root/bin/busybox"
        # Each module with what modules.dep says it needs; one built into this kernel
        # (modules.builtin; Debian 13's virtio_pci) needs nothing. A module's file may spell
        # its name's - as _ or the other way round.
        local wanted=() module path pattern
        for module in "${VM_RIG_MODULES[@]}"; do
            pattern="${module//[-_]/[-_]}.ko"
            grep -q "/$pattern\$" "$modules/modules.builtin" 2>/dev/null && continue
            path=$(find "$modules/kernel" -name "$pattern" | head -n1)
            [ -n "$path" ] || { echo "vm-rig: no module $module in $version" >&2; exit 1; }
            wanted+=("${path#"$modules"/}")
        done
        for path in "${wanted[@]}"; do
            echo "$path"
            grep "^$path:" "$modules/modules.dep" | cut -d: -f2 | tr ' ' '\n'
        done | sort -u | grep . >modules.list || true
        cp "$modules"/modules.builtin* "$root/lib/modules/$version/" 2>/dev/null || true
        while read -r path; do
            mkdir -p "$root/lib/modules/$version/$(dirname "$path")"
            cp "$modules/$path" "$root/lib/modules/$version/$path"
        done <modules.list
        "$busybox" depmod -b "$root" "$version"
        # The programs under test, and ALSA's tools, with every library they load.
        for file in "$@"; do
            cp -L "$file" "$root/opt/tonesweep/"
        done
        local host_files
        host_files=$(_vm_rig_host_files)
        while read -r file; do
            mkdir -p "$root$(dirname "$file")"
            cp -rL "$file" "$root$file"
        done <<<"$host_files"
        # shellcheck disable=SC2086 # one path a line, none with blanks
        for file in $(_vm_rig_libraries "$@" $host_files); do
            [ -e "$root$file" ] && continue
            mkdir -p "$root$(dirname "$file")"
            cp -L "$file" "$root$file"
        done
        mkdir -p "$root/lib64"
        cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
        printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
        printf 'root:x:0:\naudio:x:29:\n' >"$root/etc/group"
        # libdbus wants a machine id; the session bus and the servers' sockets go in /run.
        echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
        mkdir -p "$root/run"
        cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/shm && mount -t tmpfs shm /dev/shm
mount -t tmpfs tmp /tmp
for module in virtio_pci 9pnet_virtio 9p; do modprobe "$module"; done
if mount -t 9p -o trans=virtio,version=9p2000.L share /mnt; then
    sh /mnt/case.sh >/mnt/case.log 2>&1
    echo "$?" >/mnt/case.status
    sync
fi
poweroff -f
INIT
        chmod +x "$root/init"
        (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initrd.img"
        cp "$kernel" "$dir/vmlinuz"
        echo "$inputs" >"$dir/initrd.inputs"
    )
    local status=$?
    rm -rf "$work"
    return "$status"
}

vm_rig_run() {
    local dir=$1 share=$2 seconds=$3
    shift 3
    rm -f "$share/case.status" "$share/case.log"
    # TCG: a KVM guest of this kernel hangs early on some hosts, and TCG needs nothing of the
    # host. The guest is ended by `timeout` whatever it does.
    timeout --kill-after=5 "$seconds" qemu-system-x86_64 -accel tcg,thread=multi -m 512 -smp 2 \
        -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
        -append "console=ttyS0 quiet panic=-1" -nographic -no-reboot -net none \
        -virtfs "local,path=$share,mount_tag=share,security_model=none" \
        "$@" </dev/null >"$share/console.log" 2>&1 || true
    [ -f "$share/case.status" ] && [ "$(cat "$share/case.status")" = 0 ]
}
