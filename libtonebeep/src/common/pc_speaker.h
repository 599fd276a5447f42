// The PC speaker, as the kernel gives it: an input device (driver pcspkr, or a board's beeper)
// that takes tones, one event each, {EV_SND, SND_TONE, Hz}, and 0 to end one. It sounds a
// square wave at the programmable interval timer's clock divided by a whole number, has one
// level, and goes on sounding after the process that started it has died: whoever is still
// alive must turn it off. The worker plays on it (speaker_player.h); the library turns it off
// when its worker died or stopped in a tone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "unique_fd.h"

namespace tonebeep {

// The timer's clock: a tone of F Hz sounds at kSpeakerClockHz / (kSpeakerClockHz / F).
inline constexpr std::uint32_t kSpeakerClockHz = 1'193'182;
// The kernel's driver takes 21 to 32766 Hz and turns the speaker off for anything else; 32767
// Hz has the same divisor (36) as 32766.
inline constexpr std::uint32_t kSpeakerHighestHz = 32'766;
// Room for a speaker's device path.
inline constexpr std::size_t kSpeakerPathSize = 128;

// The frequency the speaker sounds for a tone of `frequency_hz` (> 0).
constexpr double SpeakerPitchHz(std::uint32_t frequency_hz) noexcept {
    const std::uint32_t asked = frequency_hz < kSpeakerHighestHz ? frequency_hz : kSpeakerHighestHz;
    return static_cast<double>(kSpeakerClockHz) / static_cast<double>(kSpeakerClockHz / asked);
}

// The first input device that takes tones, by what sysfs under `sysfs_input` (the system's
// /sys/class/input, or a test's copy) says of each eventN: its path under /dev/input/ goes to
// `path`. False when there is none.
bool FindSpeaker(char (&path)[kSpeakerPathSize],
                 const char* sysfs_input = "/sys/class/input") noexcept;

// Opens the speaker at `path` for writing, once it is known to be one: an input device under
// /dev/input/ wherever its links lead, that reports tones. `error` is a negative errno on
// failure: ENOTTY for a device that is not a speaker, EACCES where the user may not write it.
UniqueFd OpenSpeaker(const char* path, int& error) noexcept;

// Sounds `frequency_hz` (0: turns the speaker off). False when the device took no event.
bool SetSpeakerTone(int fd, std::uint32_t frequency_hz) noexcept;

// Turns off the speaker that the output name `output` selects (a path, or kSpeakerName, or ""
// for the one found): for a program whose worker died or stopped with it on.
void SilenceSpeaker(std::string_view output) noexcept;

}  // namespace tonebeep
