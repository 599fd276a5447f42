// The sweep tonesweep plays: its numbers, in the one place every part of the project takes them
// from (the program, the tools that measure a recording of it, and their tests).
#pragma once

#include <chrono>
#include <cstdint>

namespace sweep {

inline constexpr std::int32_t kStepCount = 100;
inline constexpr std::int32_t kBaseFrequencyHz = 400;
inline constexpr std::int32_t kFrequencyIncrementHz = 5;
inline constexpr std::chrono::milliseconds kToneDuration{500};
inline constexpr std::chrono::milliseconds kPause{20};
// Onset to onset, as a listener hears the steps.
inline constexpr std::chrono::milliseconds kStepInterval = kToneDuration + kPause;

constexpr std::int32_t FrequencyHz(std::int32_t step) {
    return kBaseFrequencyHz + step * kFrequencyIncrementHz;
}

}  // namespace sweep
