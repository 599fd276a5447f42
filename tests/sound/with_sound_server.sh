#!/usr/bin/env bash
# Runs a command with ALSA's default routed to a private PulseAudio, stopped afterwards.
# Usage: with_sound_server.sh COMMAND [ARGS...]
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/sound-rig.sh"
work=$(mktemp -d)
trap 'rig_stop; rm -rf "$work"' EXIT
rig_pulse_start "$work"
"$@"
