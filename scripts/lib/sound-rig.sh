# A private sound stack to play into and record from, on machines with or without a sound card:
# a user-space PulseAudio with a null sink, ALSA's "default" routed to it, and a recorder on the
# sink's monitor. Everything it starts is stopped by process id.
#
# Usage (sourced):
#   rig_pulse_start DIR      start the server; exports what ALSA and pulse clients need
#   rig_record_start FILE    record the sink into a WAV file, ready once it returns
#   rig_record_stop          stop the recorder, with the WAV header written
#   rig_stop                 stop everything this rig started
#   rig_pulse_pid            the server's process id, for tests that inject faults

RIG_SINK=tonesweep_sink
RIG_RATE=48000
RIG_PIDS=()
RIG_PULSE_PID=
RIG_RECORDER_PID=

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
    kill -"$2" "$1" 2>/dev/null
    _rig_wait_gone "$1" 30 || { kill -KILL "$1" 2>/dev/null; _rig_wait_gone "$1" 30; }
    wait "$1" 2>/dev/null || true
}

rig_pulse_start() {
    local dir=$1
    mkdir -p "$dir/home" "$dir/runtime"
    chmod 700 "$dir/runtime"
    export RIG_DIR=$dir
    # The server and every client see only this private world.
    export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime
    export PULSE_STATE_PATH=$dir/home PULSE_COOKIE=$dir/home/cookie
    export PULSE_SERVER=unix:$dir/runtime/native
    cat >"$dir/asound.conf" <<'CONF'
pcm.!default { type pulse }
ctl.!default { type pulse }
CONF
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$dir/asound.conf
    # norewinds: with rewinds the null sink cut the first milliseconds off every later tone.
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$dir/pulse.log" \
        -L "module-null-sink sink_name=$RIG_SINK rate=$RIG_RATE channels=1 norewinds=1" \
        -L "module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1" \
        </dev/null >/dev/null 2>&1 &
    RIG_PULSE_PID=$!
    RIG_PIDS+=("$RIG_PULSE_PID")
    local i
    for ((i = 0; i < 100; i++)); do
        pactl info >/dev/null 2>&1 && return 0
        _rig_alive "$RIG_PULSE_PID" || break
        sleep 0.05
    done
    echo "sound rig: the private PulseAudio did not start (see $dir/pulse.log)" >&2
    return 1
}

rig_pulse_pid() { echo "$RIG_PULSE_PID"; }

rig_record_start() {
    local file=$1
    parecord --device="$RIG_SINK.monitor" --latency-msec=20 --rate="$RIG_RATE" --channels=1 \
        --format=s16le --file-format=wav "$file" </dev/null >/dev/null 2>&1 &
    RIG_RECORDER_PID=$!
    RIG_PIDS+=("$RIG_RECORDER_PID")
    # An idle null sink renders far ahead; tones are only timed right once the recorder's low
    # latency has taken hold.
    local i latency
    for ((i = 0; i < 100; i++)); do
        latency=$(pactl list sinks 2>/dev/null | sed -n 's/^[[:space:]]*Latency: \([0-9]*\) usec.*/\1/p' | head -n1)
        if [ -n "$latency" ] && [ "$latency" -le 40000 ] && [ -s "$file" ]; then
            return 0
        fi
        _rig_alive "$RIG_RECORDER_PID" || break
        sleep 0.05
    done
    echo "sound rig: the recorder did not settle" >&2
    return 1
}

rig_record_stop() {
    [ -n "$RIG_RECORDER_PID" ] || return 0
    # SIGINT lets parecord write the WAV header's lengths.
    _rig_end "$RIG_RECORDER_PID" INT
    RIG_RECORDER_PID=
}

rig_stop() {
    rig_record_stop
    local pid
    for pid in "${RIG_PIDS[@]}"; do
        _rig_end "$pid" TERM
    done
    RIG_PIDS=()
    RIG_PULSE_PID=
}
