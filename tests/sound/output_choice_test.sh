#!/usr/bin/env bash
# Which output plays, end to end: `tonebeep --verbose -f 440 -l 200` under each sound stack, its
# "the output:" line, exit status, last message and time judged, and what the server saw while
# it ran (the worker's own stream is "Beep tones", ALSA's pulse plugin's "ALSA Playback"). Every
# run leaves nothing running and no stream on the server, and a server that refused it still
# runs.
#
# Columns: name | server: pulse, pipewire (skipped where not installed), none | ALSA's default:
#          rig (type pulse, as sound-rig.sh writes it), null (tests/fixtures/null_output.conf),
#          own_sink (the pulse plugin naming a second sink, "other") | the caller's properties:
#          -, big_value (one value past the 64 KiB a PulseAudio tag holds), many_keys (3000 keys,
#          about 110 KB) | arguments before the tone's | the output line (alternatives split by
#          '/'; none: no line) | exit status | the failure's reason, the end of the last line
#          (alternatives split by '/'; -: none) | what the server showed: direct, plugin,
#          plugin@SINK, none, - (no server to ask) | most milliseconds the run may take
#
# Usage: output_choice_test.sh --list                  the row names, one a line
#        output_choice_test.sh NAME TONEBEEP           run one row
set -euo pipefail

rows=(
    "pulse_server|pulse|rig|-||server|0|-|direct|2000"
    "pulse_named_output|pulse|rig|-|-e pulse|named|0|-|plugin|2000"
    "pipewire_server|pipewire|rig|-||server|0|-|direct|2000"
    # The worker's first open is tried again for 350 ms while nothing answers.
    "no_server|none|rig|-||no_server|1|refused|-|1000"
    "null_default|none|null|-||default|0|-|-|2000"
    # ALSA's configuration given alone: the machine's (libasound2-plugins) turns the default
    # into the server's, after any later file, whenever one answers.
    "null_default_beside_server|pulse|null|-||default|0|-|none|2000"
    # A sink of the user's choosing is the plugin's to reach: the server's default would miss it.
    "own_sink|pulse|own_sink|-||default|0|-|plugin@other|2000"
    # Properties a server refuses at the connection. PulseAudio ends the connection; as it does,
    # libpulse 16 may spin without end in the connection's teardown (measured here: the worker's
    # own connection in 1 run of 12 in this table, up to half of the runs of a tight loop; ALSA's
    # pulse plugin in 11 of 12), and then the library's answer allowance (the tone and 750 ms)
    # ends the worker.
    "big_value_pulse|pulse|rig|big_value||server/none|1|reset/late|none|1600"
    "big_value_named_pulse|pulse|rig|big_value|-e pulse|named/none|1|refused/late|none|1600"
    # PipeWire's pulse server answers with an error, and ALSA's pulse plugin then gives up.
    "big_value_pipewire|pipewire|rig|big_value||server|1|protocol|none|1000"
    "big_value_named_pipewire|pipewire|rig|big_value|-e pulse|named|1|refused|none|1000"
    # PulseAudio takes many properties that PipeWire's pulse server refuses all together.
    "many_keys_pulse|pulse|rig|many_keys||server|0|-|direct|2000"
    "many_keys_pipewire|pipewire|rig|many_keys||server|1|protocol|none|1000"
)
source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
[ $# -eq 2 ] || { echo "usage: output_choice_test.sh NAME TONEBEEP | --list" >&2; exit 2; }
program=$2
IFS='|' read -r name server alsa properties arguments want_lines want_status want_reasons \
    want_stream most_ms <<<"$row"

if [ "$server" = pipewire ] && ! { command -v pipewire && command -v wireplumber &&
    command -v pipewire-pulse; } >/dev/null; then
    echo "$name: PipeWire is not installed"
    exit 77
fi

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
work=$(mktemp -d)
pid=
watcher=
cleanup() {
    [ -z "$pid" ] || kill -KILL -- "-$pid" 2>/dev/null || true
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
    rig_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail=0
failed() {
    echo "FAIL: $*"
    fail=1
}

if [ "$server" = none ]; then
    rig_no_server "$work"
else
    "rig_${server}_start" "$work/rig"
fi
case $alsa in
null)
    if [ "$server" = none ]; then
        export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$here/../fixtures/null_output.conf
    else
        export ALSA_CONFIG_PATH=$here/../fixtures/null_output.conf
    fi
    ;;
own_sink)
    LC_ALL=C pactl load-module module-null-sink sink_name=other rate="$RIG_RATE" channels=1 >/dev/null
    printf 'pcm.!default { type pulse device "other" }\n' >"$work/own_sink.conf"
    export ALSA_CONFIG_PATH=$work/own_sink.conf
    ;;
esac
settings=()
case $properties in
big_value) settings=("PULSE_PROP_OVERRIDE=application.name=$(head -c 66000 /dev/zero | tr '\0' x)") ;;
many_keys)
    filler=$(head -c 30 /dev/zero | tr '\0' x)
    settings=("PULSE_PROP=$(for ((i = 0; i < 3000; i++)); do printf 'k%d=%s ' "$i" "$filler"; done)")
    ;;
esac

# The streams the server lists while the command runs, each "media.name@sink" once.
watch_streams() {
    while :; do
        LC_ALL=C pactl list short sinks 2>/dev/null | awk '{ print $1, $2 }' >"$work/sinks.new" &&
            mv "$work/sinks.new" "$work/sinks"
        LC_ALL=C pactl list sink-inputs 2>/dev/null |
            awk -v sinks="$work/sinks" '
                BEGIN { while ((getline line < sinks) > 0) { split(line, f, " "); name[f[1]] = f[2] } }
                /^[[:space:]]*Sink: / { sink = $2 in name ? name[$2] : "" }
                # PipeWire lists a stream for a moment before it is linked to a sink.
                /^[[:space:]]*media.name = / && sink != "" {
                    sub(/^[^"]*"/, ""); sub(/"$/, ""); print $0 "@" sink }' >>"$work/streams" ||
            true
        sleep 0.01
    done
}
if [ "$want_stream" != - ]; then
    watch_streams &
    watcher=$!
    sleep 0.1  # its first pass is done
fi

read -ra extra <<<"$arguments"
started_ns=$(date +%s%N)
setsid env "${settings[@]}" "$program" --verbose "${extra[@]}" -f 440 -l 200 \
    </dev/null >"$work/stdout" 2>"$work/stderr" &
pid=$!
status=0
wait "$pid" || status=$?
took_ms=$((($(date +%s%N) - started_ns) / 1000000))
session=$pid
pid=
if [ -n "$watcher" ]; then
    sleep 0.05
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    watcher=
fi

declare -A line_of=(
    [server]="the sound server that ALSA's default output leads to, spoken to through libpulse"
    [named]="the ALSA output it was given by name"
    [default]="ALSA's default output, which is no sound server's plugin"
    [no_server]="ALSA's default output: it leads to a sound server, but none answered through libpulse"
)
declare -A reason_of=(
    [refused]="no sound server or device (Connection refused)"
    [reset]="no sound server or device (Connection reset by peer)"
    [protocol]="no sound server or device (Protocol error)"
    [late]="the worker program did not answer in time"
)
# One of the alternatives in WANTS (split by '/') holds, as tested by the function CHECK.
any_of() {
    local want
    IFS=/ read -ra wants <<<"$1"
    for want in "${wants[@]}"; do "$2" "$want" && return 0; done
    return 1
}
said=$(sed -n 's/^tonebeep: the output: //p' "$work/stderr")
says_line() {
    if [ "$1" = none ]; then [ -z "$said" ]; else [ "$said" = "${line_of[$1]}" ]; fi
}
last=$(tail -n1 "$work/stderr")
ends_with_reason() {
    if [ "$1" = - ]; then
        [ "$(grep -c '^tonebeep: cannot play' "$work/stderr")" -eq 0 ]
    else
        [ "$(grep -c '^tonebeep: cannot play' "$work/stderr")" -eq 1 ] &&
            [[ $last == "tonebeep: cannot play a tone on "*": ${reason_of[$1]}" ]]
    fi
}

[ "$status" -eq "$want_status" ] || failed "exit status $status, expected $want_status"
any_of "$want_lines" says_line || failed "the output line is '${said:-none}', not $want_lines"
any_of "$want_reasons" ends_with_reason || failed "the last message is '$last', not $want_reasons"
((took_ms <= most_ms)) || failed "the run took $took_ms ms, more than $most_ms"
[ ! -s "$work/stdout" ] || failed "wrote to standard output: $(head -c 300 "$work/stdout")"

seen=-
if [ "$want_stream" != - ]; then
    seen=$(sort -u "$work/streams" | paste -sd, -)
    case $want_stream in
    direct) want_seen="Beep tones@$RIG_SINK" ;;
    plugin) want_seen="ALSA Playback@$RIG_SINK" ;;
    plugin@*) want_seen="ALSA Playback@${want_stream#plugin@}" ;;
    none) want_seen= ;;
    esac
    [ "$seen" = "$want_seen" ] || failed "the server showed '${seen:-nothing}', not '$want_seen'"
    _rig_alive "$RIG_PULSE_PID" || failed "the server is gone"
fi

# Nothing of the run keeps running, and the server holds no stream of it.
leftovers() {
    rig_running -s "$session"
    [ "$server" = none ] || LC_ALL=C pactl list short sink-inputs 2>/dev/null
}
for ((i = 0; i < 50; i++)); do
    [ -z "$(leftovers)" ] && break
    sleep 0.02
done
left=$(leftovers)
[ -z "$left" ] || failed "left behind a second after the end: $left"

echo "$name: status=$status took_ms=$took_ms output='${said:-none}' seen='${seen:-nothing}'"
[ "$fail" -eq 0 ] || { echo "stderr:"; cut -c1-300 "$work/stderr"; }
exit "$fail"
