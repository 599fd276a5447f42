#!/usr/bin/env bash
# The build tree's programs find their libraries by absolute paths alone: an empty entry in a
# RUNPATH (or RPATH) would have the loader search the working directory, so that a library
# dropped in whatever folder a program is started from would be loaded into it.
#
# Usage: build_runpath_test.sh ELF...
set -euo pipefail
fail=0
for binary in "$@"; do
    paths=$(readelf -d "$binary" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    echo "$(basename "$binary"): ${paths:-none}"
    [ -n "$paths" ] || continue
    IFS=: read -r -a entries <<<"$paths:"  # the extra colon keeps a last empty entry
    for entry in "${entries[@]}"; do
        case $entry in
        /*) ;;
        *)
            echo "FAIL: $binary searches '${entry}' (not an absolute path) for libraries: $paths"
            fail=1
            ;;
        esac
    done
done
exit "$fail"
