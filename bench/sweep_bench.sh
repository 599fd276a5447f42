#!/usr/bin/env bash
# Usage: bench/sweep_bench.sh [--program PATH] [--servers "pulse pipewire"] [--peer-servers LIST]
#                             [OUT_DIR]
#
# The sweep as a listener hears it, on PulseAudio and on PipeWire, against the usual way of
# playing it (a shell loop of sox: `play -n synth 0.5 sine F; sleep 0.02` for F = 400..895).
# For each server it starts a private one in user space with a null sink, records the sink's
# monitor while the contender plays, measures the recording with tools/sweep_analyse and prints
# one table: wall and CPU time (user+sys, the contender's child processes included), peak RSS,
# pitch error, tones, dropouts, onset-to-onset intervals against 520 ms and the drift of tone 99
# against 99 × 520 ms. Each recording is kept in OUT_DIR (default out/bench) with a spectrogram.
#
#   --program PATH      the tonesweep to measure (default: build/linux/tonesweep, built first)
#   --servers LIST      servers for tonesweep (default: "pulse pipewire")
#   --peer-servers LIST servers for the sox loop (default: "pulse pipewire"; "" for none)
#
# Installs what it needs (as root or through sudo). Takes about a minute per run: four by
# default. Not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

program=
servers="pulse pipewire"
peer_servers="pulse pipewire"
out_dir=
while [ $# -gt 0 ]; do
    case $1 in
        --program) program=$2; shift 2 ;;
        --servers) servers=$2; shift 2 ;;
        --peer-servers) peer_servers=$2; shift 2 ;;
        -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "sweep_bench: unknown option $1" >&2; exit 2 ;;
        *) out_dir=$1; shift ;;
    esac
done
# Paths given are the caller's: resolved before leaving the caller's folder.
[ -z "$program" ] || program=$(realpath -m -- "$program")
[ -z "$out_dir" ] || out_dir=$(realpath -m -- "$out_dir")
cd "$root"
out_dir=${out_dir:-$root/out/bench}

source scripts/lib/packages.sh
# sox's play prefers its pulse driver where it is installed: the same output on every machine.
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${SOUND_RIG_PACKAGES[@]}" \
    "${PIPEWIRE_RIG_PACKAGES[@]}" time libsox-fmt-pulse
echo "Building..."
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target tonesweep sweep_analyse >/dev/null
program=${program:-$root/build/linux/tonesweep}
analyse=$root/build/linux/tools/sweep_analyse
mkdir -p "$out_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The usual way, as a script of its own so that /usr/bin/time counts every play and sleep.
cat >"$work/sox_loop.sh" <<'LOOP'
for f in $(seq 400 5 895); do
    play -q -n synth 0.5 sine "$f"
    sleep 0.02
done
LOOP

# run_one NAME SERVER COMMAND...: one contender on a fresh private server; leaves NAME.wav,
# NAME.png and a line of figures in $work/NAME.row.
run_one() {
    local name=$1 server=$2
    shift 2
    echo "Playing: $name (about a minute)..."
    (
        source scripts/lib/sound-rig.sh
        trap 'rig_stop' EXIT
        "rig_${server}_start" "$work/rig-$name"
        rig_record_start "$work/$name.wav"
        /usr/bin/time -o "$work/$name.time" -f '%e %U %S %M' "$@" </dev/null >/dev/null 2>&1 ||
            true
        # The recorder holds up to its latency and a cycle of the server: let the tail arrive.
        sleep 1
        rig_record_stop
    )
    read -r wall user sys rss_kb <"$work/$name.time"
    local figures
    figures=$("$analyse" "$work/$name.wav")
    sox -V1 "$work/$name.wav" -n rate 2k spectrogram -x 1200 -y 257 -z 90 -t "$name" \
        -o "$out_dir/$name.png"
    mv "$work/$name.wav" "$out_dir/$name.wav"
    figure() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$figures"; }
    # Numbers are read and written with a decimal point, whatever the caller's language.
    LC_ALL=C printf '%-24s %7.1f %6.2f %7.1f %8.3f %5s %5s %8s %7s %7s %8s\n' "$name" "$wall" \
        "$(LC_ALL=C awk "BEGIN { print $user + $sys }")" \
        "$(LC_ALL=C awk "BEGIN { print $rss_kb / 1024 }")" \
        "$(figure max_error_hz)" "$(figure tones)" "$(figure dropouts)" \
        "$(figure interval_median_ms)" "$(figure interval_p95_dev_ms)" \
        "$(figure interval_max_dev_ms)" "$(figure drift_ms)" >"$work/$name.row"
    echo "$figures" >"$out_dir/$name.txt"
}

names=()
for server in $servers; do
    run_one "tonesweep-$server" "$server" "$program"
    names+=("tonesweep-$server")
done
for server in $peer_servers; do
    run_one "sox-loop-$server" "$server" bash "$work/sox_loop.sh"
    names+=("sox-loop-$server")
done

{
    echo
    echo "Targets: 100 tones, pitch error < 0.1 Hz, no dropout; p95 |interval - 520 ms| <= 5 ms,"
    echo "max <= 30 ms; |drift of tone 99| <= 20 ms; CPU <= 0.3 s; peak RSS <= 10 MB."
    printf '%-24s %7s %6s %7s %8s %5s %5s %8s %7s %7s %8s\n' contender wall_s cpu_s rss_mb \
        err_hz tones drops int_med p95_dev max_dev drift_ms
    for name in "${names[@]}"; do
        cat "$work/$name.row"
    done
    echo
    echo "Recordings, spectrograms and figures: $out_dir"
} | tee "$out_dir/table.txt"
