/* libtonebeep: sine tones on ALSA's default output that keep their place in time.
 *
 * A C interface (C99 and later, C++) to the tone service: a tone and a pause, with the shapes and
 * guarantees of the Windows calls Beep and Sleep. A program that calls
 *     tonebeep_tone(f1, d1); tonebeep_pause(p); tonebeep_tone(f2, d2);
 * hears the second tone begin exactly d1 + p milliseconds after the first (to a tenth of a
 * millisecond, as the device counts its frames), however late the machine wakes the program, as
 * long as no call comes more than 200 ms after that moment.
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

#ifdef __cplusplus
extern "C" {
#endif

/* Plays a sine tone of `frequency_hz` (37 to 32767) for `duration_ms` milliseconds (any value
 * up to 2^32 - 1) on ALSA's "default" output, so a PipeWire or PulseAudio server plays it where
 * there is one. Each tone fades in and out over 5 ms and plays at about half of full scale.
 *
 * Returns nonzero once the whole tone has gone to the device: its end is then heard a fixed
 * 360 ms later. Returns 0 if the tone cannot play: frequency out of range or beyond what the
 * device can render, no device, no server, a server that has gone or stopped answering. It then
 * returns within the tone's length plus a second. It never prints, never raises a signal in the
 * program and never ends it.
 *
 * The tone is played by a worker process that the first call starts and later calls reuse; the
 * program's own signals, standard streams and file descriptors are left as they are.
 *
 * Threads: call it from one thread at a time; which thread does not matter.
 * fork: a child process plays through a worker of its own, started at its first tone.
 * Exit: when the program returns from main or calls exit(), it waits until the last tone has
 *   been heard (at most as long as the device holds sound), so a program that ends right after
 *   its last tone is still heard whole. _exit() and fatal signals end the worker with the
 *   program, so no tone keeps sounding.
 */
int32_t tonebeep_tone(uint32_t frequency_hz, uint32_t duration_ms);

/* Suspends the calling thread for the full `duration_ms` milliseconds, signals notwithstanding
 * (an interrupted wait is resumed). A tone called after it is placed that long after the end of
 * the previous tone. */
void tonebeep_pause(uint32_t duration_ms);

/* The version of the library loaded at run time, in the encoding of TONEBEEP_VERSION: compare
 * the two to know that the program runs with the library it was built against. */
uint32_t tonebeep_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TONEBEEP_TONEBEEP_H */
