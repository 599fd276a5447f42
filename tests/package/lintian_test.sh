#!/usr/bin/env bash
# A Debian package as a distribution's packager would first check it: lintian finds no error
# and no warning in it. Every tag it reports, down to the informational and pedantic ones, is
# shown, so that what is left is in the log.
#
# Usage: lintian_test.sh PACKAGE.deb|DIR     (any architecture's package; lintian reads it, never
#                                          runs it)
set -euo pipefail
if [ -d "$1" ]; then  # a build's packages folder: every package in it
    status=0
    for deb in "$1"/*.deb; do "$0" "$deb" || status=1; done
    exit "$status"
fi
deb=$1
[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }

echo "lintian $(lintian --print-version) on $(basename "$deb"):"
# lintian notes on standard error that it runs as root, which the check does not depend on.
status=0
lintian --fail-on error,warning --display-info --pedantic --color never "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
    echo "FAIL: lintian reports errors or warnings in $deb (status $status)"
    exit 1
fi
echo "lintian: no error or warning"
