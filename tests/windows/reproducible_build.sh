#!/usr/bin/env bash
# Builds the program a second time, in another directory, and checks that the .exe has the same
# bytes as the one under test: nothing of the time or place of a build may reach the file.
# Usage: reproducible_build.sh CMAKE GENERATOR SOURCE_DIR TOOLCHAIN_FILE BUILD_TYPE EXE WORK_DIR
set -euo pipefail
cmake=$1 generator=$2 source_dir=$3 toolchain=$4 build_type=$5 exe=$6 work=$7

rm -rf "$work"
trap 'rm -rf "$work"' EXIT
"$cmake" -G "$generator" -S "$source_dir" -B "$work" --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE="$build_type" -DBUILD_TESTING=OFF >"$work.log" 2>&1 &&
    "$cmake" --build "$work" >>"$work.log" 2>&1 || {
    cat "$work.log"
    exit 1
}
rm -f "$work.log"
if ! cmp "$exe" "$work/tonesweep.exe"; then
    echo "FAIL: a second build gives different bytes"
    exit 1
fi
echo "reproducible build: ok ($(stat -c %s "$exe") bytes)"
