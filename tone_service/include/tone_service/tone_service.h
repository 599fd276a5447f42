// The tone service's own entry points, with the shapes of the Windows calls Beep and Sleep. The
// shared library exports them as tonebeep_tone and tonebeep_pause, whose contract
// tonebeep/tonebeep.h states.
#pragma once

#include <cstdint>

std::int32_t Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept;
void Sleep(std::uint32_t duration_ms) noexcept;
