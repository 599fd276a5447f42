#!/usr/bin/env bash
# Usage: bench/sweep_bench.sh [--program PATH] [--servers "pulse pipewire"] [--peer-servers LIST]
#                             [--rounds N] [--first-sound-only] [OUT_DIR]
#
# The sweep as a listener hears it, on PulseAudio and on PipeWire, against the sound server's
# own player (paplay) of the sweep as it should sound, and against the usual way of playing it
# (a shell loop of sox: `play -n synth 0.5 sine F; sleep 0.02` for F = 400..895).
# For each server it starts a private one in user space with a null sink, records the sink's
# monitor while the contender plays, measures the recording with tools/sweep_analyse and prints
# one table: wall and CPU time (user+sys, the contender's child processes included), voluntary
# context switches per tone (how often the contender's processes and threads gave up the
# processor to wait: the wake-ups its buffering costs), peak RSS, pitch error, tones, dropouts,
# onset-to-onset intervals against 520 ms and the drift of tone 99 against 99 × 520 ms; then
# tonesweep's switches per tone by thread, and its CPU against paplay's. Each recording is kept
# in OUT_DIR (default out/bench) with a spectrogram.
#
# Then the wait a user notices, per server in one recording: the same 300 ms tone played right
# after launch by the server's own player (paplay), by ALSA's (aplay), by sox's play and by the
# tone service's command (tonebeep), and the first tone of tonesweep: when each is first heard
# after its launch, against paplay's, and the wall time of each run (medians of three).
#
#   --program PATH      the tonesweep to measure (default: build/linux/tonesweep, built first)
#   --servers LIST      servers for tonesweep (default: "pulse pipewire")
#   --peer-servers LIST servers for paplay and the sox loop (default: "pulse pipewire"; "" for
#                       none)
#   --rounds N          sweeps of tonesweep and of paplay per server, whose medians are shown
#                       (default 3; the sox loop plays once)
#   --first-sound-only  only the first-sound table (half a minute per server)
#
# Installs what it needs (as root or through sudo). Takes about a minute per sweep, fourteen by
# default, and half a minute per server for first sound. Not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

program=
servers="pulse pipewire"
peer_servers="pulse pipewire"
first_sound_only=
rounds=3
out_dir=
while [ $# -gt 0 ]; do
    case $1 in
        --program) program=$2; shift 2 ;;
        --servers) servers=$2; shift 2 ;;
        --peer-servers) peer_servers=$2; shift 2 ;;
        --first-sound-only) first_sound_only=1; shift ;;
        --rounds) rounds=$2; shift 2 ;;
        -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
    "${PIPEWIRE_RIG_PACKAGES[@]}" time libsox-fmt-pulse alsa-utils linux-perf
echo "Building..."
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target tonesweep tonebeep_command sweep_analyse >/dev/null
program=${program:-$root/build/linux/tonesweep}
tonebeep=$(dirname "$program")/tonebeep/tonebeep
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

# Per tone: the sweep has this many steps, and the sox loop as many plays.
readonly kTones=100

# run_one NAME SERVER COMMAND...: one contender on a fresh private server; leaves NAME.wav,
# NAME.png, the analyser's figures in NAME.txt and "WALL CPU RSS_KB SWITCHES" in $work/NAME.vals.
run_one() {
    local name=$1 server=$2
    shift 2
    echo "Playing: $name (about a minute)..."
    (
        source scripts/lib/sound-rig.sh
        trap 'rig_stop' EXIT
        "rig_${server}_start" "$work/rig-$name"
        rig_record_start "$work/$name.wav"
        # perf counts the CPU of every process and thread the contender starts, the tone service's
        # worker (which is no child of the program, so time(1) misses it) included; around it,
        # count_switches.py counts how often they all gave up the processor by their own choice
        # (a subreaper: the worker is waited for too), and each thread's share.
        python3 bench/count_switches.py "$work/$name.switches" \
            perf stat -x, -e task-clock -o "$work/$name.perf" -- \
            /usr/bin/time -o "$work/$name.time" -f '%e %U %S %M' "$@" </dev/null >/dev/null 2>&1 ||
            true
        # The recorder holds up to its latency and a cycle of the server: let the tail arrive.
        sleep 1
        rig_record_stop
    )
    read -r wall user sys rss_kb <"$work/$name.time"
    local cpu switches
    cpu=$(LC_ALL=C awk -F, '$3 == "task-clock" { print $1 / 1000 }' "$work/$name.perf")
    [ -n "$cpu" ] || cpu=$(LC_ALL=C awk "BEGIN { print $user + $sys }")
    # The contender's own: less the counters' (perf and time, which wait for it throughout).
    switches=$(awk '$1 == "total" { total = $2 } $1 ~ /^(perf|time)\// { own += $2 }
        END { print total - own }' "$work/$name.switches")
    echo "$wall $cpu $rss_kb $switches" >"$work/$name.vals"
    "$analyse" "$work/$name.wav" >"$out_dir/$name.txt"
    cp "$work/$name.switches" "$out_dir/$name.switches"
    sox -V1 "$work/$name.wav" -n rate 2k spectrogram -x 1200 -y 257 -z 90 -t "$name" \
        -o "$out_dir/$name.png"
    mv "$work/$name.wav" "$out_dir/$name.wav"
}

# run_rounds NAME ROUNDS SERVER COMMAND...: ROUNDS runs of one contender (NAME-1, NAME-2, ...);
# leaves its line of the table in $work/NAME.row: the medians of wall time, CPU and switches
# per tone, the peak RSS and the recording's figures of the run whose CPU was the median.
run_rounds() {
    local name=$1 rounds=$2 server=$3 round
    shift 3
    for ((round = 1; round <= rounds; round++)); do
        run_one "$name-$round" "$server" "$@"
    done
    local median
    median=$(for ((round = 1; round <= rounds; round++)); do
        echo "$round $(cat "$work/$name-$round.vals")"
    done | LC_ALL=C sort -g -k3 | awk -v n="$rounds" 'NR == int((n + 1) / 2) { print $1 }')
    local wall cpu rss_kb switches
    read -r _ cpu rss_kb _ <"$work/$name-$median.vals"
    wall=$(for ((round = 1; round <= rounds; round++)); do
        awk '{ print $1 }' "$work/$name-$round.vals"
    done | LC_ALL=C sort -g | awk -v n="$rounds" 'NR == int((n + 1) / 2)')
    switches=$(for ((round = 1; round <= rounds; round++)); do
        awk '{ print $4 }' "$work/$name-$round.vals"
    done | LC_ALL=C sort -g | awk -v n="$rounds" 'NR == int((n + 1) / 2)')
    echo "$cpu" >"$work/$name.cpu"
    local figures
    figures=$(cat "$out_dir/$name-$median.txt")
    figure() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$figures"; }
    # Numbers are read and written with a decimal point, whatever the caller's language.
    LC_ALL=C printf '%-20s %7.2f %6.3f %7.1f %7.1f %8.3f %5s %5s %8s %7s %7s %8s\n' "$name" \
        "$wall" "$cpu" "$(LC_ALL=C awk "BEGIN { print $switches / $kTones }")" \
        "$(LC_ALL=C awk "BEGIN { print $rss_kb / 1024 }")" \
        "$(figure max_error_hz)" "$(figure tones)" "$(figure dropouts)" \
        "$(figure interval_median_ms)" "$(figure interval_p95_dev_ms)" \
        "$(figure interval_max_dev_ms)" "$(figure drift_ms)" >"$work/$name.row"
}

# threads_of NAME ROUNDS: tonesweep's switches per tone in each of its threads, each the median
# over the rounds: the program, the worker and the sound server's client thread in it.
threads_of() {
    local name=$1 rounds=$2 round
    for ((round = 1; round <= rounds; round++)); do
        awk '$1 != "total" && $1 !~ /^(perf|time)\// { sub(/\[.*/, "", $1); print $1, $2 }' \
            "$work/$name-$round.switches"
    done | LC_ALL=C awk -v tones="$kTones" -v name="$name" '
        { counts[$1] = counts[$1] " " $2 }
        END {
            for (thread in counts) {
                n = split(counts[thread], v, " ")
                for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
                printf "%-20s %-32s %6.2f\n", name, thread, v[int((n + 1) / 2)] / tones
            }
        }' | sort
}

# first_sound SERVER: each contender launched three times in turn into one recording of one
# fresh private server; leaves a table in $work/first-SERVER.table.
first_sound() {
    local server=$1
    local rec=$work/first-$server.wav launches=$work/first-$server.launches
    echo "First sound on $server (about half a minute)..."
    : >"$launches"
    (
        source scripts/lib/sound-rig.sh
        trap 'rig_stop' EXIT
        "rig_${server}_start" "$work/rig-first-$server"
        rig_record_start "$rec"
        local round name launch pid
        for round in 1 2 3; do
            for name in paplay aplay play tonebeep tonesweep; do
                launch=$EPOCHREALTIME
                case $name in
                    paplay) paplay "$work/tone.wav" ;;
                    aplay) aplay -q "$work/tone.wav" ;;
                    play) play -q -n -r "$RIG_RATE" -c 1 synth 0.3 sine 440 vol 0.5 ;;
                    tonebeep) "$tonebeep" -f 440 -l 300 ;;
                    # Its first tone only: interrupted once that has begun.
                    # (A background job of a script starts with SIGINT ignored.)
                    tonesweep)
                        env --default-signal=INT "$program" &
                        pid=$!
                        sleep 1
                        kill -INT "$pid"
                        wait "$pid" || true
                        ;;
                esac </dev/null >/dev/null 2>&1 || true
                echo "$name $launch $EPOCHREALTIME" >>"$launches"
                sleep 1
            done
        done
        # The recording ends now: its start on the wall clock is its length before this.
        echo "stop $EPOCHREALTIME" >>"$launches"
        rig_record_stop
    )
    local stop frames onsets
    stop=$(awk '$1 == "stop" { print $2 }' "$launches")
    frames=$(soxi -s "$rec")
    onsets=$("$analyse" --table "$rec" | awk '$1 ~ /^[0-9]+$/ && NF == 6 { print $2 }')
    mv "$rec" "$out_dir/first-$server.wav"
    # Per launch: the first onset after it, on the wall clock, against that of the same round's
    # paplay (the recording's clock is mapped to the wall clock from its end, and an interrupted
    # stream can shift it by some milliseconds: a round's launches lie close together), and the
    # run's wall time.
    LC_ALL=C awk -v stop="$stop" -v frames="$frames" -v rate=48000 -v onsets="$onsets" '
        function median(list,    n, v, i, j, t) {
            n = split(list, v, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        BEGIN {
            start = stop - frames / rate
            count = split(onsets, onset, "\n")
        }
        $1 != "stop" {
            at = ($2 - start) * 1000
            heard = ""
            # The mapping is good to some milliseconds: an onset a little before the launch is
            # still its own (launches lie a second and more apart).
            for (i = 1; i <= count; i++) if (onset[i] >= at - 100) { heard = onset[i] - at; break }
            if ($1 == "paplay") base = heard
            if (!($1 in first)) order[++names] = $1
            first[$1] = first[$1] " " heard
            later[$1] = later[$1] " " heard - base
            wall[$1] = wall[$1] " " ($3 - $2) * 1000
        }
        END {
            printf "%-10s %15s %14s %12s\n", "contender", "first_sound_ms", "vs_paplay_ms", "wall_ms"
            for (k = 1; k <= names; k++) {
                name = order[k]
                w = name == "tonesweep" ? "-" : sprintf("%.0f", median(wall[name]))
                printf "%-10s %15.0f %+14.0f %12s\n", name, median(first[name]), median(later[name]), w
            }
        }' "$launches" >"$work/first-$server.table"
    cp "$launches" "$out_dir/first-$server.launches"
}

# The tone each contender plays: 300 ms of 440 Hz at half of full scale, as the tone service's.
sox -n -r 48000 -c 1 -b 16 "$work/tone.wav" synth 0.3 sine 440 vol 0.5

# first_sound_tables: the first-sound tables of every server, printed and kept.
first_sound_tables() {
    local server
    for server in $servers; do
        first_sound "$server"
    done
    for server in $servers; do
        echo
        echo "First sound after launch on $server (medians of three, from one recording):"
        cat "$work/first-$server.table"
    done | tee "$out_dir/first-sound.txt"
}

if [ -n "$first_sound_only" ]; then
    first_sound_tables
    exit 0
fi

names=()
for server in $servers; do
    run_rounds "tonesweep-$server" "$rounds" "$server" "$program"
    names+=("tonesweep-$server")
done
# The sweep as it should sound, played by the sound server's own player: the wall time and CPU
# to compare with.
for f in $(seq 400 5 895); do
    sox -n -r 48000 -c 1 -b 16 "$work/step-$f.wav" synth 0.5 sine "$f" vol 0.5 pad 0 0.02
done
sox "$work"/step-*.wav "$work/sweep.wav"
rm -f "$work"/step-*.wav
for server in $peer_servers; do
    run_rounds "paplay-$server" "$rounds" "$server" paplay "$work/sweep.wav"
    names+=("paplay-$server")
    # The loop costs ten times more than either: once is enough to tell.
    run_rounds "sox-loop-$server" 1 "$server" bash "$work/sox_loop.sh"
    names+=("sox-loop-$server")
done

{
    echo
    echo "Targets: 100 tones, pitch error < 0.1 Hz, no dropout; p95 |interval - 520 ms| <= 5 ms,"
    echo "max <= 30 ms; |drift of tone 99| <= 20 ms; CPU <= 0.3 s; peak RSS <= 10 MB."
    echo "Wall, CPU and switches (voluntary context switches per tone, of every process and"
    echo "thread the contender starts): medians of $rounds sweeps (the sox loop: one)."
    printf '%-20s %7s %6s %7s %7s %8s %5s %5s %8s %7s %7s %8s\n' contender wall_s cpu_s sw_tone \
        rss_mb err_hz tones drops int_med p95_dev max_dev drift_ms
    for name in "${names[@]}"; do
        cat "$work/$name.row"
    done
    echo
    echo "tonesweep's switches per tone, by thread (medians):"
    for server in $servers; do
        threads_of "tonesweep-$server" "$rounds"
    done
    for server in $servers; do
        [ -f "$work/paplay-$server.cpu" ] || continue
        LC_ALL=C awk -v server="$server" -v ours="$(cat "$work/tonesweep-$server.cpu")" \
            -v theirs="$(cat "$work/paplay-$server.cpu")" \
            'BEGIN { printf "CPU on %s: tonesweep %.3f s against paplay %.3f s: %.2f of it\n", server, ours, theirs, ours / theirs }'
    done
} | tee "$out_dir/table.txt"
first_sound_tables
echo
echo "Recordings, spectrograms and figures: $out_dir"
