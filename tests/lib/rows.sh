# The table scripts' one harness: a table is an array of rows, one case each, whose name is its
# first word (up to a space or '|'). CMake registers a test per row (tonesweep_row_tests in
# tests/CMakeLists.txt) from the script's --list.
#
# Usage (sourced):  rows_select TABLE "$@"
#   --list: prints each row's name, one a line, and exits 0; NAME: sets `row` to the row of that
#   name, else says so and exits 2.
rows_select() {
    local -n table=$1
    shift
    local candidate
    if [ "${1:-}" = --list ]; then
        for candidate in "${table[@]}"; do echo "${candidate%%[| ]*}"; done
        exit 0
    fi
    row=
    for candidate in "${table[@]}"; do
        if [ "${candidate%%[| ]*}" = "${1:-}" ]; then
            row=$candidate
        fi
    done
    [ -n "$row" ] || { echo "no row named '${1:-}'" >&2; exit 2; }
}
