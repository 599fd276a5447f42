#!/usr/bin/env bash
# Runs a command with ALSA's default routed to a private PulseAudio, stopped afterwards. A
# recorder listens meanwhile: without a client of low latency the null sink renders far ahead
# and takes data in bursts, which no sound card does.
# Usage: with_sound_server.sh COMMAND [ARGS...]
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/sound-rig.sh"
work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
rig_pulse_start "$work"
rig_record_start "$work/heard.wav"
"$@"
