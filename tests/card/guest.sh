# The card tests' side in the guest (busybox sh), from the share: sets up the card and the sound
# server, plays each part after a marker tone (and with a server, once the server has suspended
# the idle card), and ends everything it started. Each wait is bounded.
#
# Usage: sh /mnt/guest.sh CARD SERVER STEPS TONE_MS
#   CARD: loopback (snd-aloop, recorded here on its capture side into /mnt/recording.wav) or
#   ac97 (snd-intel8x0: QEMU records what it plays); SERVER: none (ALSA's dmix), pulseaudio or
#   pipewire (with WirePlumber and pipewire-pulse). The servers' logs go to /mnt.
set -eu
card=$1 server=$2 steps=$3 tone_ms=$4
export PATH=/bin:/usr/bin HOME=/root XDG_RUNTIME_DIR=/run/user/0
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v s="$1" '{ printf "%.2f", $1 - s }' /proc/uptime; }
# bounded: from the share, beside this script.
# shellcheck source=SCRIPTDIR/guest_lib.sh
. /mnt/guest_lib.sh
started=
start() {  # LOG COMMAND...: in the background, its pid kept to be ended
    log=$1
    shift
    "$@" >"$log" 2>&1 &
    started="$! $started"
}
finish() {
    for pid in $started; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap finish EXIT

case $card in
loopback)
    modprobe snd-aloop
    pcm=Loopback,0
    # The loopback's capture side hears what its playback side plays.
    start /mnt/recorder.log arecord -q -D hw:Loopback,1,0 -f S16_LE -c 2 -r 48000 -t wav \
        /mnt/recording.wav
    recorder=${started%% *}
    ;;
ac97)
    modprobe snd-intel8x0
    pcm=0,0
    # Unity gain, so that what QEMU writes is what was played.
    amixer -q -c 0 sset Master 100% unmute
    amixer -q -c 0 sset PCM 100% unmute
    ;;
esac

# The players' ALSA configuration, theirs alone (the servers open the card by its own name).
client_conf=/etc/asound-client.conf
case $server in
none)
    echo "pcm.!default { type plug; slave.pcm \"dmix:$pcm\" }" >$client_conf
    ;;
pulseaudio)
    # A desktop's server on the card: timer-based scheduling (the module's default), and an idle
    # card suspended after a second.
    export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/native
    start /mnt/server.log pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-level=info \
        -L "module-alsa-sink device=hw:$pcm sink_name=card rate=48000" \
        -L "module-native-protocol-unix socket=$XDG_RUNTIME_DIR/native auth-anonymous=1" \
        -L "module-suspend-on-idle timeout=1"
    bounded 60 PulseAudio pactl info
    ;;
pipewire)
    # WirePlumber for a guest with no Bluetooth, cameras or logind; the card's output at unity
    # gain, suspended after a second idle, and nothing kept from an earlier run. In a VM
    # WirePlumber asks for 256-frame periods; the AC97 driver keeps at most 32 periods in its DMA
    # list, and under emulation a longer buffer of them plays stale fragments: 1024 frames keep
    # the buffer at 16 periods. WirePlumber 0.4 reads the Lua settings, 0.5 the SPA-JSON ones
    # (named to sort after its own alsa-vm.conf, whose VM periods they replace); each ignores
    # the other's.
    mkdir -p /etc/wireplumber/bluetooth.lua.d /etc/wireplumber/main.lua.d \
        /etc/wireplumber/wireplumber.conf.d
    echo 'bluez_monitor.enabled = false' >/etc/wireplumber/bluetooth.lua.d/51-guest.lua
    cat >/etc/wireplumber/main.lua.d/51-guest.lua <<'LUA'
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
device_defaults.properties["default-volume"] = 1.0
device_defaults.properties["use-persistent-storage"] = false
alsa_monitor.properties["vm.node.defaults"] = {
  ["api.alsa.period-size"] = 1024,
  ["api.alsa.headroom"] = 8192,
}
table.insert(alsa_monitor.rules, {
  matches = { { { "node.name", "matches", "alsa_output.*" } } },
  apply_properties = { ["session.suspend-timeout-seconds"] = 1 },
})
LUA
    cat >/etc/wireplumber/wireplumber.conf.d/vm-guest.conf <<'CONF'
wireplumber.profiles = {
  main = {
    monitor.bluez = disabled
    monitor.bluez-midi = disabled
    monitor.v4l2 = disabled
    monitor.libcamera = disabled
    support.logind = disabled
  }
}
wireplumber.settings = {
  device.routes.default-sink-volume = 1.0
}
monitor.alsa.rules = [
  {
    matches = [ { node.name = "~alsa_output.*" } { node.name = "~alsa_input.*" } ]
    actions = { update-props = { api.alsa.period-size = 1024, api.alsa.headroom = 8192 } }
  }
  {
    matches = [ { node.name = "~alsa_output.*" } ]
    actions = { update-props = { session.suspend-timeout-seconds = 1 } }
  }
]
CONF
    # No udevd here: libudev reads a device's properties from udev's database, and PipeWire's
    # ALSA monitor takes only the cards udev's sound rules marked initialised.
    mkdir -p /run/udev/data
    for sys in /sys/class/sound/card[0-9]*; do
        printf 'I:%s\nE:SOUND_INITIALIZED=1\n' "$(awk '{ printf "%d", $1 * 1000000 }' /proc/uptime)" \
            >"/run/udev/data/+sound:${sys##*/}"
    done
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
    start /mnt/dbus.log dbus-daemon --session --nofork --nopidfile \
        --address="$DBUS_SESSION_BUS_ADDRESS"
    bounded 20 "the session bus" test -S "$XDG_RUNTIME_DIR/bus"
    start /mnt/pipewire.log pipewire
    bounded 30 PipeWire test -S "$XDG_RUNTIME_DIR/pipewire-0"
    start /mnt/wireplumber.log wireplumber
    start /mnt/pipewire-pulse.log pipewire-pulse
    export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
    bounded 30 pipewire-pulse pactl info
    # Now and then WirePlumber (0.4.13) finds the card's profiles empty and leaves the card
    # off: it then gets its duplex analog profile (the first on both cards) set directly.
    card_sink() { pactl get-default-sink | grep -q '^alsa_output'; }
    if ! bounded 10 "the card's output" card_sink; then
        for id in $(pw-cli ls Device | awk '$1 == "id" { id = $2 + 0 } /device.api = "alsa"/ { print id }'); do
            echo "the card was left off: its first profile set"
            wpctl set-profile "$id" 1
        done
        bounded 20 "the card's output" card_sink
    fi
    ;;
esac
[ "$server" = none ] || printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >$client_conf
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$client_conf
export TONEBEEP_WORKER=/opt/tonesweep/tonebeep-worker LD_LIBRARY_PATH=/opt/tonesweep

suspended() { pactl list sinks short | grep -q SUSPENDED; }
part() {  # NAME PLAYER...
    name=$1
    shift
    aplay -q /mnt/marker.wav
    [ "$server" = none ] || bounded 30 "the card suspended" suspended
    from=$(now)
    "$@"
    echo "$name: played in $(since "$from") s of the guest's time"
}
# The sweep's log goes to memory first: each write to the share is a round trip to the host, and
# in the slow guest the log's thread then keeps the sweep's from its next call now and then.
part sweep /opt/tonesweep/timed_sweep /tmp/sweep.log "$steps"
cp /tmp/sweep.log /mnt/sweep.log
part sweep.control aplay -q /mnt/sweep.wav
part tone /opt/tonesweep/tonebeep --verbose -f 440 -l "$tone_ms" 2>/tmp/tone.verbose
# With a server the tones go to it directly, through libpulse; with none, to ALSA's default.
output='the sound server that ALSA.s default output leads to, spoken to through libpulse'
[ "$server" != none ] || output="ALSA.s default output, which is no sound server.s plugin"
grep -q "the output: $output" /tmp/tone.verbose || {
    echo "the tone's output was not the one expected ($output):"
    cat /tmp/tone.verbose
    exit 1
}
part tone.control aplay -q /mnt/tone.wav
aplay -q /mnt/marker.wav
if [ -n "${recorder:-}" ]; then
    sleep 0.5
    kill -INT "$recorder"
    wait "$recorder" || true
fi
