#!/usr/bin/env bash
# The Windows zip holds one folder named like the zip, and in it exactly the program as built and
# the README, byte for byte: no test, tool or other file.
# Usage: zip_contents_test.sh PACKAGE.zip PROGRAM.exe README.md
set -euo pipefail
zip=$1
exe=$2
readme=$3
folder=$(basename "$zip" .zip)

entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' "$folder/README.md" "$folder/tonesweep.exe" | sort)
[ "$entries" = "$expected" ] || { echo "FAIL: $zip holds:"; echo "$entries"; exit 1; }

fail=0
while read -r entry file; do
    unzip -p "$zip" "$folder/$entry" | cmp -s - "$file" ||
        { echo "FAIL: $entry in $zip is not $file"; fail=1; }
done <<EOF
tonesweep.exe $exe
README.md $readme
EOF
exit "$fail"
