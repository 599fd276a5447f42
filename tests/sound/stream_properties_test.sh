#!/usr/bin/env bash
# The stream as a desktop sees it: while the command plays, the sound server's list of streams
# (pactl, on PulseAudio and on PipeWire's pulse server; pw-dump for PipeWire's own view) must
# name the calling program, its process id and binary, not the worker, and mark it an event
# sound; a caller's own property settings win. One row per case, each on both servers.
#
# Columns: name | the program's name (argv[0]; \\ a backslash, \xHH a byte) | environment
#          (space-separated, \x20 for a space) | application.name | media.role | the role
#          PipeWire shows
#
# Usage: stream_properties_test.sh --list                        the row names, one a line
#        stream_properties_test.sh NAME TONEBEEP                 run one row
#   (on PulseAudio alone where PipeWire is not installed)
set -euo pipefail

rows=(
    "plain|tonebeep||tonebeep|event|Notification"
    # Spaces, quotes, a backslash and a control byte in the name: quoted, the byte shown as '?'.
    "odd_name|/x/my \"beep\" \\\\ it's\\x01 on||my \"beep\" \\\\ it's? on|event|Notification"
    # Not UTF-8: a property list takes only UTF-8, so its bytes are shown as '?'.
    "bytes_name|caf\\xe9||caf?|event|Notification"
    # The caller's own settings of the same keys win, in either variable.
    "callers_own|tonebeep|PULSE_PROP=media.role=music PULSE_PROP_OVERRIDE=application.name=Mine|Mine|music|Music"
)
source "$(cd "$(dirname "$0")" && pwd)/../lib/rows.sh"
rows_select rows "$@"
name=$1 program=$2
IFS='|' read -r _ argv0 environment want_name want_role want_pw_role <<<"$row"
printf -v argv0 '%b' "$argv0"
printf -v want_name '%b' "$want_name"

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
servers=(pulse)
if command -v pipewire >/dev/null && command -v wireplumber >/dev/null &&
    command -v pipewire-pulse >/dev/null && command -v pw-dump >/dev/null; then
    servers+=(pipewire)
fi

fail=0
for server in "${servers[@]}"; do
    (
        work=$(mktemp -d)
        trap 'rig_stop; rm -rf "$work"' EXIT
        "rig_${server}_start" "$work/rig"
        read -ra settings <<<"$environment"
        settings=("${settings[@]//\\x20/ }")
        env "${settings[@]}" bash -c 'exec -a "$0" "$1" -l 3000' "$argv0" "$program" \
            </dev/null >"$work/out" 2>&1 &
        pid=$!
        # Until the server lists the stream.
        for ((i = 0; i < 50; i++)); do
            LC_ALL=C pactl --format=json list sink-inputs >"$work/inputs.json" 2>/dev/null || true
            grep -q application.process.id "$work/inputs.json" && break
            sleep 0.1
        done
        [ "$server" != pipewire ] || pw-dump >"$work/objects.json" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        python3 - "$server" "$pid" "$want_name" "$want_role" "$want_pw_role" "$work" <<'CHECK'
import json, sys

server, pid, want_name, want_role, want_pw_role, work = sys.argv[1:]
want_binary = "tonebeep"
fail = 0

def check(view, props, key, want):
    global fail
    got = props.get(key)
    if str(got) != want:
        print(f"FAIL: {server}, {view}: {key} is {got!r}, not {want!r}")
        fail = 1

inputs = json.load(open(f"{work}/inputs.json"))
print(f"{server}: {len(inputs)} stream(s):",
      [{k: v for k, v in s["properties"].items() if k.startswith(("application.", "media."))}
       for s in inputs])
if len(inputs) != 1:
    print(f"FAIL: {server}: {len(inputs)} streams listed, not 1")
    sys.exit(1)
props = inputs[0]["properties"]
# The server is spoken to directly, so the stream says what it plays (ALSA's plugin would name
# it "ALSA Playback").
for key, want in (("application.name", want_name), ("application.process.id", pid),
                  ("application.process.binary", want_binary), ("media.role", want_role),
                  ("media.name", "Beep tones")):
    check("pactl", props, key, want)
if server == "pipewire":
    nodes = [o["info"]["props"] for o in json.load(open(f"{work}/objects.json"))
             if o.get("type", "").endswith(":Node")
             and o.get("info", {}).get("props", {}).get("media.class") == "Stream/Output/Audio"]
    if len(nodes) != 1:
        print(f"FAIL: pw-dump: {len(nodes)} playback nodes, not 1")
        sys.exit(1)
    for key, want in (("application.name", want_name), ("application.process.id", pid),
                      ("application.process.binary", want_binary),
                      ("media.role", want_pw_role)):
        check("pw-dump", nodes[0], key, want)
sys.exit(fail)
CHECK
    ) || fail=1
done
exit "$fail"
