/* libtonebeep: sine tones on ALSA's default output that keep their place in time.
 *
 * A C interface (C99 and later, C++) to the tone service: a tone and a pause, with the shapes and
 * guarantees of the Windows calls Beep and Sleep. A program that calls
 *     tonebeep_tone(f1, d1); tonebeep_pause(p); tonebeep_tone(f2, d2);
 * hears the second tone begin exactly d1 + p milliseconds after the first (to a tenth of a
 * millisecond, as the device counts its frames), however late the machine wakes the program. A
 * pause made by any other means between the calls (another sleep, work) is heard as made; less
 * than half a millisecond between calls is taken for their own cost. Time lost inside the calls
 * (a late wake-up, a stall of up to 200 ms) is absorbed, so nothing drifts, and so is a busy
 * machine keeping the calling thread from a processor between two calls made back to back.
 *
 * Build with `pkg-config --cflags --libs tonebeep`, or in CMake with find_package(tonebeep) and
 * the target tonebeep::tonebeep. Ported Windows code can include <tonebeep/windows_beep.h>
 * instead, which gives it Beep and Sleep by those names.
 */
#ifndef TONEBEEP_TONEBEEP_H
#define TONEBEEP_TONEBEEP_H

#include <stdint.h>

/* The version of this header, and of the library built with it: MAJOR * 10000 + MINOR * 100 +
 * PATCH. The major version is the soname's (libtonebeep.so.1). */
#define TONEBEEP_VERSION_MAJOR 1
#define TONEBEEP_VERSION_MINOR 0
#define TONEBEEP_VERSION_PATCH 0
#define TONEBEEP_VERSION \
    (TONEBEEP_VERSION_MAJOR * 10000 + TONEBEEP_VERSION_MINOR * 100 + TONEBEEP_VERSION_PATCH)

/* The frequencies tonebeep_tone accepts, in hertz: those of the Windows call. */
enum { TONEBEEP_LOWEST_FREQUENCY_HZ = 37, TONEBEEP_HIGHEST_FREQUENCY_HZ = 32767 };

#ifdef __cplusplus
extern "C" {
#endif

/* Plays a sine tone of `frequency_hz` (37 to 32767) for `duration_ms` milliseconds (any value
 * up to 2^32 - 1) on ALSA's "default" output, so a PipeWire or PulseAudio server plays it where
 * there is one. Each tone fades in and out over 5 ms and plays at about half of full scale.
 *
 * When it returns: the program runs ahead of the listener by a fixed lead, the first tone's
 * length within 200 to 360 ms. The first call (and the first after a failed one) is heard as soon
 * as the device allows and returns the lead before the tone's end, but never before the device
 * reports the tone's first sample played. A first tone shorter than 200 ms comes after the
 * difference in silence, and its call returns as the stream starts, before the tone sounds. Every
 * later call returns when its tone's end is the lead away from the listener, so tones and pauses
 * keep their places however the program's time is spent.
 *
 * Returns 1 once the whole tone has gone to the device, as above. Returns 0 at once for a
 * frequency outside the range above, or when the worker program
 * is not installed; 0 after the tone's length for a frequency the device cannot carry (above
 * half its rate: silence is played for the tone's length); 0 on any other failure (no device,
 * no server, a server gone or stuck) within the tone's length plus a second. It never prints,
 * never raises a signal in the program and never ends it.
 *
 * The tone is played by a worker program that the first call starts with posix_spawn (default
 * signal handling, an empty mask) and later calls reuse. It is not the caller's child and holds
 * none of the caller's fds, so the caller's handlers, mask, fds and waits for children are its
 * own. If the caller closes or replaces the service's socket fd, that fd is left alone and a new
 * worker is started; a tone still unheard on the old one is cut.
 *
 * Threads: safe from any thread; concurrent tones play one after the other.
 * fork: parent and child each play through a worker of their own; neither disturbs the other.
 * Exit: when the program returns from main or calls exit(), it waits until the last tone has
 *   been heard (at most as long as the device holds sound). A call from an atexit handler or a
 *   static destructor after that returns once its own tone has been heard. _exit() and fatal
 *   signals cut the tone at once.
 */
int32_t tonebeep_tone(uint32_t frequency_hz, uint32_t duration_ms);

/* Suspends the calling thread for the full `duration_ms` milliseconds, signals notwithstanding
 * (an interrupted wait is resumed). A tone called after it is placed that long after the end of
 * the previous tone, however long the pause really took. 0 yields the processor; 0xFFFFFFFF
 * (INFINITE) never returns. */
void tonebeep_pause(uint32_t duration_ms);

/* The version of the library loaded at run time, in the encoding of TONEBEEP_VERSION: compare
 * the two to know that the program runs with the library it was built against. */
uint32_t tonebeep_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TONEBEEP_TONEBEEP_H */
