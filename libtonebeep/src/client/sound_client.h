// The library's calls that play sounds, for its C interface (tonebeep.cpp): a file, a file's
// bytes, the sound theme's sound for an event, and the stop, whose contract tonebeep/tonebeep.h
// states. They share the tones' worker, turn and settings (service_state.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonebeep {

// tonebeep_play_file, tonebeep_play_memory, tonebeep_play_event and tonebeep_stop_sound.
std::int32_t PlayFile(const char* path, std::uint32_t flags) noexcept;
std::int32_t PlayMemory(const void* data, std::size_t size, std::uint32_t flags) noexcept;
std::int32_t PlayEvent(const char* event, std::uint32_t flags) noexcept;
void StopSound() noexcept;

}  // namespace tonebeep
