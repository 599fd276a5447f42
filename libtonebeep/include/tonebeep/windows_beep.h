/* Beep and Sleep by their Windows names, for code ported from Windows: the same shapes (a BOOL
 * is a 32-bit int, a DWORD a 32-bit unsigned), played through libtonebeep. They are inline
 * functions in the program itself, so the library exports only its own tonebeep_ names.
 * Include it where <windows.h> was included; it does not define the other Windows names.
 */
#ifndef TONEBEEP_WINDOWS_BEEP_H
#define TONEBEEP_WINDOWS_BEEP_H

#include <tonebeep/tonebeep.h>

/* tonebeep_tone: nonzero once the tone has gone to the device, 0 if it cannot play. A tone whose
 * pitch alone is beyond the output (above half its rate: TONEBEEP_ERROR_UNRENDERABLE) has taken
 * its time in silence and counts as played: Beep takes 37 to 32767 Hz whatever the device. */
static inline int32_t Beep(uint32_t frequency_hz, uint32_t duration_ms) {
    return tonebeep_tone(frequency_hz, duration_ms) != 0 ||
           tonebeep_last_error() == TONEBEEP_ERROR_UNRENDERABLE;
}

/* tonebeep_pause: the full time, signals notwithstanding. */
static inline void Sleep(uint32_t duration_ms) {
    tonebeep_pause(duration_ms);
}

#endif /* TONEBEEP_WINDOWS_BEEP_H */
