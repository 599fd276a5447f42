// tonesweep: a rising sweep of tones (the numbers are in sweep.h), each followed by a short pause.
// Reads nothing, writes nothing, always exits with status 0.
#include <cstdint>
#include <limits>

#include "sweep.h"
#include "tone_platform.h"

// The loop counts on a signed byte: a step count past its range would never end the loop.
static_assert(sweep::kStepCount <= std::numeric_limits<std::int8_t>::max());

int main(int /*argc*/, char* /*argv*/[], char* /*envp*/[]) {
    constexpr auto kToneDurationMs = static_cast<std::uint32_t>(sweep::kToneDuration.count());
    constexpr auto kPauseMs = static_cast<std::uint32_t>(sweep::kPause.count());

    // The step index is a signed byte; it is widened with its sign before any arithmetic.
    for (std::int8_t step = 0; static_cast<std::int32_t>(step) < sweep::kStepCount; ++step) {
        const std::int32_t frequency_hz = sweep::FrequencyHz(static_cast<std::int32_t>(step));
        // A tone that cannot sound is not reported: the sweep goes on regardless.
        Beep(static_cast<std::uint32_t>(frequency_hz), kToneDurationMs);
        Sleep(kPauseMs);
    }
    return 0;
}
