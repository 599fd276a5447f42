# Reads header fields of a PE file (Windows .exe), as the Windows loader finds them.
# Usage (sourced):
#   pe_read FILE OFFSET BYTES    the little-endian unsigned number at OFFSET, in decimal
#   pe_signature_offset FILE     where the "PE\0\0" signature (and the headers after it) starts

pe_read() {
    od -An -v -t "u$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' \n'
}

pe_signature_offset() {
    pe_read "$1" 60 4  # e_lfanew, in the MS-DOS header
}
