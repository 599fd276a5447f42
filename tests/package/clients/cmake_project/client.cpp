// A C++ program built against the installed libtonebeep through find_package(tonebeep): two
// tones 200 ms apart. Exit status: 0 when both played, 1 when one did not, 3 when the library is
// not the one it was built against.
#include <tonebeep/tonebeep.h>

#include <cstdio>

int main() {
    if (tonebeep_version() != TONEBEEP_VERSION) {
        std::fprintf(stderr, "built against libtonebeep %d, running with %u\n", TONEBEEP_VERSION,
                     tonebeep_version());
        return 3;
    }
    const bool first = tonebeep_tone(880, 150) != 0;
    tonebeep_pause(50);
    const bool second = tonebeep_tone(1320, 150) != 0;
    return first && second ? 0 : 1;
}
