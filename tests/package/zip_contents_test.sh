#!/usr/bin/env bash
# The Windows zip holds one folder named like the zip, and in it exactly the files given, byte
# for byte, each under its own name: no test, tool or other file.
# Usage: zip_contents_test.sh PACKAGE.zip|DIR FILE...     (e.g. tonesweep.exe README.md LICENSE)
set -euo pipefail
zip=$1
[ ! -d "$zip" ] || zip=$(echo "$zip"/*.zip)  # a build's packages folder: the zip in it
shift
folder=$(basename "$zip" .zip)

entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
expected=$(for file in "$@"; do echo "$folder/$(basename "$file")"; done | sort)
[ "$entries" = "$expected" ] ||
    { echo "FAIL: $zip holds:"; echo "$entries"; echo "expected:"; echo "$expected"; exit 1; }

fail=0
for file in "$@"; do
    entry=$folder/$(basename "$file")
    unzip -p "$zip" "$entry" | cmp -s - "$file" ||
        { echo "FAIL: $entry in $zip is not $file"; fail=1; }
done
exit "$fail"
