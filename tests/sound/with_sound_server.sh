#!/usr/bin/env bash
# Runs a command with ALSA's default routed to a private PulseAudio, stopped afterwards. A
# recorder listens meanwhile: without a client of low latency the null sink renders far ahead
# and takes data in bursts, which no sound card does. ALSA's default leads to the output
# TONESWEEP_SOUND_OUTPUT names (tests/lib/sound_output.sh): the command must pass, and have
# played through that output alone, as the server's list of streams shows.
# Usage: with_sound_server.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/sound-rig.sh"
source "$here/../lib/sound_output.sh"
sound_output_select by_default
work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
rig_pulse_start "$work"
rig_streams_start "$work/streams"
rig_record_start "$work/heard.wav"
status=0
"$@" || status=$?
sound_output_check "$work/streams" || exit 1
exit "$status"
