// tonesweep: a rising sweep of 100 tones, 400 Hz to 895 Hz in 5 Hz steps, each 500 ms long and
// followed by a 20 ms pause. Reads nothing, writes nothing, always exits with status 0.
#include <cstdint>

#include "tone_platform.h"

int main(int /*argc*/, char* /*argv*/[], char* /*envp*/[]) {
    constexpr std::int32_t kStepCount = 100;
    constexpr std::int32_t kBaseFrequencyHz = 400;
    constexpr std::int32_t kFrequencyIncrementHz = 5;
    constexpr std::uint32_t kToneDurationMs = 500;
    constexpr std::uint32_t kPauseMs = 20;

    // The step index is a signed byte; it is widened with its sign before any arithmetic.
    for (std::int8_t step = 0; static_cast<std::int32_t>(step) < kStepCount; ++step) {
        const std::int32_t frequency_hz =
            static_cast<std::int32_t>(step) * kFrequencyIncrementHz + kBaseFrequencyHz;
        // A tone that cannot sound is not reported: the sweep goes on regardless.
        Beep(static_cast<std::uint32_t>(frequency_hz), kToneDurationMs);
        Sleep(kPauseMs);
    }
    return 0;
}
