#!/usr/bin/env bash
# Runs the real .exe under Wine with a relay trace of KERNEL32's Beep and Sleep and checks the
# sweep it asks for: 100 tones from 400 Hz up in 5 Hz steps, each 500 ms and followed by a 20 ms
# pause, all on the main thread; then exit status 0, and nothing written to stdout. Arguments,
# environment and console input change none of that. Wine's Beep returns at once, so a run
# takes seconds.
# Usage: sweep_under_wine.sh RIG_SCRIPT RIG_DIR EXE OBJDUMP
set -euo pipefail
rig_script=$1 rig=$2 exe=$3 objdump=$4
source "$rig_script"

windows_rig_setup "$rig"
work=$(mktemp -d "${TMPDIR:-/tmp}/tonesweep-wine.XXXXXX")
# One wineserver for the whole test, and the prefix's own services started before any trace
# (with Wine's messages off), so that the traces hold the program's process and little else.
windows_rig_server "$rig" -p
trap 'windows_rig_server "$rig" -k; rm -rf "$work"' EXIT
windows_rig_wine "$rig" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
    /d 'KERNEL32.Beep;KERNEL32.Sleep' /f >/dev/null 2>&1

# The main thread is the one Wine starts at the program's entry point.
read -r image_base entry_offset < <("$objdump" -p "$exe" |
    awk '$1 == "ImageBase" { base = $2 } $1 == "AddressOfEntryPoint" { at = $2 } END { print base, at }')
entry=$(printf '%08X' $((16#$image_base + 16#$entry_offset)))

expected="$work/expected"
for ((step = 0; step < 100; step++)); do
    printf 'Beep(%d,500)\nSleep(20)\n' $((400 + 5 * step))
done >"$expected"

failures=0
fail() {
    echo "FAIL: $case_name: $*"
    failures=$((failures + 1))
}

# run_case NAME INPUT [NAME=VALUE...] -- [ARG...]: run the program with INPUT as its console
# input, the variables added to its environment and the arguments, then check the run.
run_case() {
    case_name=$1
    printf '%s' "$2" >"$work/stdin"
    shift 2
    local added_env=()
    while [ "$1" != -- ]; do
        added_env+=("$1")
        shift
    done
    shift

    local status=0
    (
        cd "$work"
        [ ${#added_env[@]} -eq 0 ] || export "${added_env[@]}"
        WINEDEBUG=+relay windows_rig_wine "$rig" "$exe" "$@"
    ) <"$work/stdin" >"$work/stdout" 2>"$work/trace" || status=$?

    [ "$status" -eq 0 ] || fail "exit status $status"
    [ ! -s "$work/stdout" ] || fail "wrote to stdout: $(head -c 100 "$work/stdout" | od -c)"

    local main_thread calls other
    main_thread=$(sed -n "s/^\([0-9a-f]*\):Starting thread proc $entry .*/\1/p" "$work/trace")
    [ -n "$main_thread" ] || fail "no thread started at the entry point $entry"
    calls=$(grep -E '^[0-9a-f]+:Call KERNEL32\.(Beep|Sleep)\(' "$work/trace" || true)
    other=$(grep -v "^$main_thread:" <<<"$calls" | grep -c . || true)
    [ "$other" -eq 0 ] || fail "$other calls not on the main thread ($main_thread)"

    # "0104:Call KERNEL32.Beep(00000190,000001f4) ret=00402680" -> "Beep(400,500)"
    local name hex_args value decimal
    sed -E 's/^[0-9a-f]+:Call KERNEL32\.([A-Za-z]+)\(([^)]*)\).*/\1 \2/' <<<"$calls" |
        while read -r name hex_args; do
            decimal=()
            IFS=, read -ra hex <<<"$hex_args"
            for value in "${hex[@]}"; do decimal+=($((16#$value))); done
            (IFS=,; echo "$name(${decimal[*]})")
        done >"$work/actual"
    if ! cmp -s "$expected" "$work/actual"; then
        fail "$(grep -c . "$work/actual") calls, not the sweep; first differences (< expected):"
        diff "$expected" "$work/actual" | head -12
    fi
}

run_case "no arguments" "" --
run_case "arguments, environment and console input" $'440 1000\nq\n' \
    FREQUENCY=1000 DURATION=1 LANG=de_DE.UTF-8 TZ=UTC-14 -- --help -f 1000 '/?' 'two words' ''

[ "$failures" -eq 0 ] && echo "sweep under Wine: ok"
exit $((failures > 0))
