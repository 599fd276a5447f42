// The library's calls inside, for its C interface (tonebeep.cpp) and the tests: a tone and a
// pause with the shapes of the Windows calls Beep and Sleep, whose contract tonebeep/tonebeep.h
// states, and why the last tone failed.
#pragma once

#include <limits.h>

#include <cstdint>

#include "output_name.h"

namespace tonebeep {

// tonebeep_tone and tonebeep_pause.
std::int32_t Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept;
void Pause(std::uint32_t duration_ms) noexcept;
// tonebeep_interrupt: cuts every Tone and Pause in progress; how many there were.
int Interrupt() noexcept;

// tonebeep_set_volume and tonebeep_set_output: the process's settings for its later tones.
bool SetVolume(std::uint32_t percent) noexcept;
bool SetOutput(const char* name) noexcept;

// Why the calling thread's last Tone returned 0: a TONEBEEP_ code of tonebeep/tonebeep.h
// (TONEBEEP_OK after one that returned 1), with what the message needs to say more.
struct ToneFailure {
    std::int32_t code = 0;
    std::uint32_t frequency_hz = 0;
    // The device's rate, where the worker opened it.
    std::uint32_t rate_hz = 0;
    // An errno, where one says more: what ALSA gave for an open, or a system call's.
    int system_error = 0;
    // The tone was for an output the program named, not ALSA's default.
    bool named_output = false;
    // The output that failed was the PC speaker, at this path where the program named one.
    bool speaker = false;
    char speaker_path[kOutputNameSize]{};
    // A sound's: why its file does not play (a SoundFault), and the file's path or the event's
    // name ("" for bytes in memory).
    std::uint32_t sound_fault = 0;
    char sound_name[PATH_MAX]{};
};
ToneFailure LastToneFailure() noexcept;
// A fixed text for a code; "unknown error" for one that is none.
const char* ToneFailureText(std::int32_t code) noexcept;
// The calling thread's last failure in full, on one line with control bytes shown as '?'; "" when
// its last Tone played. Valid until the thread's next call.
const char* LastToneFailureMessage() noexcept;
// Which output the calling thread's last tone played on, or tried to, and why; "" when no
// worker answered (tonebeep_last_output).
const char* LastOutputText() noexcept;

}  // namespace tonebeep
