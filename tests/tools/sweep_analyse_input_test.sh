#!/usr/bin/env bash
# sweep_analyse turns down files that are not a 16-bit PCM recording at once, saying so, with
# status 2: no crash and no hang, whatever the chunk lengths say (a length near 4 GiB wraps a
# 32-bit offset round to where it began).
# Usage: sweep_analyse_input_test.sh SWEEP_ANALYSE
set -euo pipefail
analyse=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
    $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
fmt_chunk() {  # 16-bit mono at 48 kHz
    printf 'fmt '; le32 16
    printf '\x01\x00\x01\x00'; le32 48000; le32 96000; printf '\x02\x00\x10\x00'
}

# name: the file's bytes
make_case() {
    case $1 in
        empty) : ;;
        not_riff) printf 'RIFX\x24\x00\x00\x00WAVE' ;;
        no_data) printf 'RIFF'; le32 28; printf 'WAVE'; fmt_chunk ;;
        chunk_wraps_offset) printf 'RIFF'; le32 36; printf 'WAVE'; fmt_chunk
            printf 'LIST'; le32 $((0xFFFFFFF8)); printf 'xxxx' ;;
        chunk_past_end) printf 'RIFF'; le32 36; printf 'WAVE'; printf 'LIST'; le32 $((0x7FFFFFFF)) ;;
        eight_bit) printf 'RIFF'; le32 40; printf 'WAVE'; printf 'fmt '; le32 16
            printf '\x01\x00\x01\x00'; le32 48000; le32 48000; printf '\x01\x00\x08\x00'
            printf 'data'; le32 4; printf '\x80\x80\x80\x80' ;;
    esac
}

fail=0
for name in empty not_riff no_data chunk_wraps_offset chunk_past_end eight_bit; do
    make_case "$name" >"$work/$name.wav"
    status=0
    timeout 20 "$analyse" --check "$work/$name.wav" >/dev/null 2>"$work/stderr" || status=$?
    [ "$status" -eq 2 ] && grep -q 'is not a 16-bit PCM WAV file' "$work/stderr" ||
        { echo "FAIL: $name: status $status, not 2 with the reason"; fail=1; }
done
exit "$fail"
