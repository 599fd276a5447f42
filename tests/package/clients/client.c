/* A C program built against the installed libtonebeep with nothing but what pkg-config gives:
 * two tones 200 ms apart, one through the library's own name and one through the Windows name.
 * Exit status: 0 when both played, 1 when one did not (its reason on stderr), 3 when the library
 * is not the one it was built against. */
#include <stdio.h>
#include <tonebeep/tonebeep.h>
#include <tonebeep/windows_beep.h>

int main(void) {
    if (tonebeep_version() != TONEBEEP_VERSION) {
        fprintf(stderr, "built against libtonebeep %d, running with %u\n", TONEBEEP_VERSION,
                (unsigned)tonebeep_version());
        return 3;
    }
    const int32_t first = tonebeep_tone(880, 150);
    if (!first) {
        fprintf(stderr, "%s (%s)\n", tonebeep_last_error_message(),
                tonebeep_strerror(tonebeep_last_error()));
    }
    tonebeep_pause(50);
    const int32_t second = Beep(1320, 150);
    if (!second || tonebeep_last_error() != TONEBEEP_OK) {
        fprintf(stderr, "%s\n", tonebeep_last_error_message());
        return 1;
    }
    return first ? 0 : 1;
}
