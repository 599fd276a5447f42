# A private sound stack to play into and record from, on machines with or without a sound card:
# a user-space sound server with a null sink, ALSA's "default" routed to it through the pulse
# plugin, and a recorder on the sink's monitor. The server is either PulseAudio or PipeWire (with
# WirePlumber and pipewire-pulse, on a private D-Bus session bus); both speak the pulse protocol,
# so clients and the recorder are the same for both. Everything it starts is stopped by process id.
#
# Usage (sourced):
#   rig_pulse_start DIR      start PulseAudio; exports what ALSA and pulse clients need
#   rig_pipewire_start DIR   the same with PipeWire instead (packages: PIPEWIRE_RIG_PACKAGES)
#   RIG_ALSA_DEFAULT         read as a server starts: "plugin" (unset too) makes ALSA's default
#                            the server's own plugin, as a desktop's configuration does; "plug" a
#                            plug over that plugin, as a default of the user's own would be, which
#                            the tone service plays through ALSA rather than to the server itself
#   rig_sink_add NAME        a second null sink like the first; the default stays the first
#   rig_record_start FILE [SINK [LATENCY_MS]]
#                            record a sink (the first) into a WAV file, ready once it returns; a
#                            recorder for each sink may run at once
#   rig_record_stop          stop the recorders, with the WAV headers written
#   rig_streams_start FILE   list each playback stream that appears on the server from now on,
#                            "INDEX MEDIA_NAME" a line (the index alone for one gone before it
#                            could be listed)
#   rig_stop                 stop everything this rig started
#   rig_no_server DIR        route ALSA's default to a sound server that is not there
#   rig_running [SELECTION]  "PID STAT SESSION ARGS" of each process ps selects that still runs
#   rig_pulse_pid            the process serving the pulse protocol (pulseaudio or
#                            pipewire-pulse), for tests that inject faults
#   rig_pipewire_pid         the PipeWire daemon itself (empty under PulseAudio)
#   rig_server_or_skip NAME  for a test that runs on either server (pulse or pipewire): exits
#                            77 (skipped) where PipeWire is asked for and not installed, 2 for
#                            a name that is neither

RIG_SINK=tonesweep_sink
RIG_RATE=48000
# The recorder's latency. Under PulseAudio it is kept low, as the null sink renders as far ahead
# as its lowest-latency client allows. Under PipeWire the lowest latency any client asks for sets
# the graph's cycle for everyone, and a recorder asking for 20 ms would put the whole graph on
# 10 ms cycles, on which PipeWire itself drops out on a busy machine (a perfect WAV played with
# paplay does too); the recorder then asks for more than any player, so it changes nothing.
RIG_RECORD_LATENCY_MS=20
RIG_PIDS=()
RIG_RUNTIME=
RIG_OWN_RUNTIME=
RIG_PULSE_PID=
RIG_PIPEWIRE_PID=
RIG_RECORDER_PIDS=()

_rig_alive() {  # true while PID runs (a zombie does not count)
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

_rig_wait_gone() {  # PID TENTHS: wait until PID has ended, at most TENTHS × 0.1 s
    local i
    for ((i = 0; i < $2; i++)); do
        _rig_alive "$1" || return 0
        sleep 0.1
    done
    return 1
}

_rig_end() {  # PID SIGNAL: end PID with SIGNAL, then SIGKILL if it lingers
    _rig_alive "$1" || return 0
    # Either kill may find the process already gone; that is what was wanted. The shell's own
    # word that its job was killed is no news either.
    {
        kill -"$2" "$1" || true
        _rig_wait_gone "$1" 30 || { kill -KILL "$1" || true; _rig_wait_gone "$1" 30 || true; }
        wait "$1" || true
    } 2>/dev/null
}

_rig_private_world() {  # DIR: the server and every client see only this private world
    local dir=$1
    mkdir -p "$dir/home" || return 1
    export RIG_DIR=$dir
    # The sockets' folder. PULSE_SERVER is a list split at white space, so it cannot name a path
    # with a space, and a D-Bus address has its own escapes: where DIR's path has any character
    # outside a plain set, the sockets go to a folder of their own under /tmp instead (the same
    # one when a server is started again, so clients find it on the same socket).
    if [[ $dir =~ ^[A-Za-z0-9._/+-]+$ ]]; then
        RIG_RUNTIME=$dir/runtime
        mkdir -p "$RIG_RUNTIME" || return 1
    elif [ -n "$RIG_OWN_RUNTIME" ]; then
        RIG_RUNTIME=$RIG_OWN_RUNTIME
    else
        RIG_RUNTIME=$(mktemp -d /tmp/tonesweep-rig.XXXXXX) || return 1
        RIG_OWN_RUNTIME=$RIG_RUNTIME
    fi
    chmod 700 "$RIG_RUNTIME"
    export HOME=$dir/home XDG_RUNTIME_DIR=$RIG_RUNTIME PULSE_RUNTIME_PATH=$RIG_RUNTIME
    export PULSE_STATE_PATH=$dir/home PULSE_COOKIE=$dir/home/cookie
    export PULSE_SERVER=unix:$RIG_RUNTIME/native
    _rig_route_alsa "$RIG_RUNTIME"
}

_rig_route_alsa() {  # DIR: ALSA's default leads to the pulse protocol, set in DIR/asound.conf
    case ${RIG_ALSA_DEFAULT:-plugin} in
        plugin)
            printf 'pcm.!default { type pulse }\n' >"$1/asound.conf"
            unset PULSE_INTERNAL
            ;;
        plug)
            printf 'pcm.!default { type plug; slave.pcm { type pulse } }\n' >"$1/asound.conf"
            # The pulse plugin's own configuration hook makes its plugin the default wherever a
            # server answers, after every other file (the user's ~/.asoundrc too); it stands aside
            # in a process marked as the server's own, as this marks the rig's clients.
            export PULSE_INTERNAL=1
            ;;
        *)
            echo "sound rig: RIG_ALSA_DEFAULT is plugin or plug, not '$RIG_ALSA_DEFAULT'" >&2
            return 1
            ;;
    esac
    printf 'ctl.!default { type pulse }\n' >>"$1/asound.conf"
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$1/asound.conf
}

rig_running() {  # [PS SELECTION...]: a zombie awaiting its reaper no longer runs
    local processes
    processes=$(ps -o pid=,stat=,sess=,args= "$@" 2>/dev/null) || true
    [ -z "$processes" ] || awk '$2 !~ /^Z/' <<<"$processes"
}

rig_no_server() {  # DIR: ALSA's default leads to a sound server that is not there
    _rig_route_alsa "$1"
    export PULSE_SERVER=unix:$1/no-server
}

_rig_wait_socket() {  # SOCKET LOG: wait until SOCKET exists, at most 5 s
    local i
    for ((i = 0; i < 100; i++)); do
        [ -S "$1" ] && return 0
        sleep 0.05
    done
    echo "sound rig: $1 did not appear (see $2)" >&2
    return 1
}

_rig_pactl() {  # pactl, its output in English whatever the caller's language
    LC_ALL=C pactl "$@"
}

_rig_wait_pulse() {  # PID LOG: wait until the pulse protocol answers, while PID runs
    local i
    for ((i = 0; i < 100; i++)); do
        _rig_pactl info >/dev/null 2>&1 && return 0
        _rig_alive "$1" || break
        sleep 0.05
    done
    echo "sound rig: the private sound server did not start (see $2)" >&2
    return 1
}

rig_pulse_start() {
    local dir=$1
    _rig_private_world "$dir" || return 1
    RIG_RECORD_LATENCY_MS=20
    # norewinds: with rewinds the null sink cut the first milliseconds off every later tone.
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$dir/pulse.log" \
        -L "module-null-sink sink_name=$RIG_SINK rate=$RIG_RATE channels=1 norewinds=1" \
        -L "module-native-protocol-unix socket=\"$RIG_RUNTIME/native\" auth-anonymous=1" \
        </dev/null >/dev/null 2>&1 &
    RIG_PULSE_PID=$!
    RIG_PIDS+=("$RIG_PULSE_PID")
    _rig_wait_pulse "$RIG_PULSE_PID" "$dir/pulse.log"
}

rig_server_or_skip() {
    case $1 in
        pulse) ;;
        pipewire)
            local tool
            for tool in pipewire wireplumber pipewire-pulse dbus-daemon; do
                command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
            done
            ;;
        *) echo "unknown server $1" >&2; exit 2 ;;
    esac
}

rig_pipewire_start() {
    local dir=$1
    _rig_private_world "$dir" || return 1
    # PipeWire's sockets (pipewire-pulse's in PULSE_RUNTIME_PATH, like PulseAudio's), its
    # configuration and WirePlumber's state stay in DIR too.
    export XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state
    export PIPEWIRE_RUNTIME_DIR=$RIG_RUNTIME
    unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME
    # The private WirePlumber manages only the null sink: no sound cards, cameras or Bluetooth,
    # so it never competes with a desktop's own server for a device; and no logind, which
    # WirePlumber 0.4 loads for Bluetooth and without which (no /run/systemd/seats: a container,
    # a chroot) it exits as it starts. Each version reads its own form and ignores the other's:
    # 0.4 Lua run in file-name order (so before 90-enable-all.lua acts on it), 0.5 SPA-JSON.
    local wireplumber=$XDG_CONFIG_HOME/wireplumber
    mkdir -p "$wireplumber/main.lua.d" "$wireplumber/bluetooth.lua.d" "$wireplumber/wireplumber.conf.d"
    cat >"$wireplumber/main.lua.d/80-sound-rig.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
    cat >"$wireplumber/bluetooth.lua.d/80-sound-rig.lua" <<'LUA'
bluez_monitor.enabled = false
bluez_monitor.properties["with-logind"] = false
LUA
    cat >"$wireplumber/wireplumber.conf.d/80-sound-rig.conf" <<'CONF'
wireplumber.profiles = {
  main = {
    monitor.alsa = disabled
    monitor.alsa-midi = disabled
    monitor.v4l2 = disabled
    monitor.libcamera = disabled
    monitor.bluez = disabled
    monitor.bluez-midi = disabled
    support.logind = disabled
  }
}
CONF

    # A session bus of its own: WirePlumber and pipewire-pulse expect one, as on a desktop.
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$RIG_RUNTIME/bus" \
        </dev/null >"$dir/dbus.log" 2>&1 &
    RIG_PIDS+=("$!")
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$RIG_RUNTIME/bus
    _rig_wait_socket "$RIG_RUNTIME/bus" "$dir/dbus.log" || return 1

    pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
    RIG_PIPEWIRE_PID=$!
    RIG_PIDS+=("$RIG_PIPEWIRE_PID")
    _rig_wait_socket "$RIG_RUNTIME/pipewire-0" "$dir/pipewire.log" || return 1
    wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
    RIG_PIDS+=("$!")
    RIG_RECORD_LATENCY_MS=100
    pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
    RIG_PULSE_PID=$!
    RIG_PIDS+=("$RIG_PULSE_PID")
    _rig_wait_pulse "$RIG_PULSE_PID" "$dir/pipewire-pulse.log" || return 1
    # The same null sink as under PulseAudio, made the default once WirePlumber is up.
    _rig_pactl load-module module-null-sink sink_name=$RIG_SINK rate=$RIG_RATE channels=1 \
        >/dev/null || return 1
    for ((i = 0; i < 100; i++)); do
        _rig_pactl set-default-sink $RIG_SINK >/dev/null 2>&1 &&
            [ "$(_rig_pactl get-default-sink 2>/dev/null)" = $RIG_SINK ] && return 0
        sleep 0.05
    done
    echo "sound rig: the private PipeWire has no default sink (see $dir/wireplumber.log)" >&2
    return 1
}

rig_pulse_pid() { echo "$RIG_PULSE_PID"; }
rig_pipewire_pid() { echo "$RIG_PIPEWIRE_PID"; }

rig_sink_add() {  # NAME: a null sink like the rig's own; the default stays the rig's
    _rig_pactl load-module module-null-sink sink_name="$1" rate=$RIG_RATE channels=1 norewinds=1 \
        >/dev/null || return 1
    _rig_pactl set-default-sink $RIG_SINK
}

_rig_sink_latency_us() {  # SINK: the sink's latency as the server reports it, in microseconds
    _rig_pactl list sinks 2>/dev/null | awk -v name="$1" '
        $1 == "Name:" { this = $2 == name }
        this && $1 == "Latency:" { print $2; exit }'
}

rig_record_start() {  # FILE [SINK [LATENCY_MS]]
    local file=$1 sink=${2:-$RIG_SINK} latency_ms=${3:-$RIG_RECORD_LATENCY_MS}
    parecord --device="$sink.monitor" --latency-msec="$latency_ms" \
        --rate="$RIG_RATE" --channels=1 \
        --format=s16le --file-format=wav "$file" </dev/null >/dev/null 2>&1 &
    local recorder=$!
    RIG_RECORDER_PIDS+=("$recorder")
    RIG_PIDS+=("$recorder")
    # An idle null sink renders far ahead; tones are only timed right once the recorder's low
    # latency has taken hold.
    local i latency
    for ((i = 0; i < 100; i++)); do
        latency=$(_rig_sink_latency_us "$sink") || true
        if [ -n "$latency" ] && [ "$latency" -le 40000 ] && [ -s "$file" ]; then
            return 0
        fi
        _rig_alive "$recorder" || break
        sleep 0.05
    done
    echo "sound rig: the recorder did not settle" >&2
    return 1
}

rig_record_stop() {
    local recorder
    # SIGINT lets parecord write the WAV header's lengths.
    for recorder in "${RIG_RECORDER_PIDS[@]}"; do
        _rig_end "$recorder" INT
    done
    RIG_RECORDER_PIDS=()
}

_rig_stream_name() {  # INDEX: the media.name of that sink input, if it is still there
    _rig_pactl list sink-inputs 2>/dev/null | awk -v header="Sink Input #$1" '
        /^Sink Input #/ { this = $0 == header }
        this && $1 == "media.name" && $2 == "=" {
            sub(/^[^=]*= "/, ""); sub(/"$/, ""); print; exit
        }'
}

_rig_watch_streams() {  # FILE READY: reads pactl subscribe's events, touches READY at the first
    local line index
    while read -r line; do
        [ -e "$2" ] || : >"$2"
        case $line in
            "Event 'new' on sink-input #"*)
                index=${line##*#}
                echo "$index $(_rig_stream_name "$index")" >>"$1"
                ;;
        esac
    done
}

rig_streams_start() {  # FILE
    local file=$1 events i
    : >"$file"
    events=$(mktemp -u "$RIG_RUNTIME/events.XXXXXX") || return 1
    mkfifo "$events" || return 1
    _rig_watch_streams "$file" "$events.ready" <"$events" &
    RIG_PIDS+=("$!")
    _rig_pactl subscribe >"$events" 2>/dev/null &
    RIG_PIDS+=("$!")
    # Subscribed once an event comes through: each client that connects makes one.
    for ((i = 0; i < 100; i++)); do
        _rig_pactl info >/dev/null 2>&1 || true
        [ -e "$events.ready" ] && return 0
        sleep 0.05
    done
    echo "sound rig: the stream watcher did not start" >&2
    return 1
}

rig_stop() {  # never stops half-way: each step runs whatever the one before did
    rig_record_stop || true
    local i
    # Last started, first stopped: clients before servers, the bus last. A private server keeps
    # nothing worth saving, and SIGTERM takes PulseAudio over a second to act on.
    for ((i = ${#RIG_PIDS[@]} - 1; i >= 0; i--)); do
        _rig_end "${RIG_PIDS[i]}" KILL || true
    done
    RIG_PIDS=()
    RIG_PULSE_PID=
    RIG_PIPEWIRE_PID=
    [ -z "$RIG_OWN_RUNTIME" ] || rm -rf "$RIG_OWN_RUNTIME"
    RIG_OWN_RUNTIME=
}
