// timed_sweep: the sweep's calls, in the program's order, made through the real tone service,
// with what each Beep returned and how long it took written to a log.
//
// Usage: timed_sweep LOG [STEPS [TONE_MS]]
//   STEPS: how many of the sweep's steps to make, from the first (default and at most all).
//   TONE_MS: every tone's duration instead of the sweep's, for runs under a slow memory checker
//   whose first device open alone takes longer than a short tone's deadline. LOG gets one line per
//   tone: "STEP FREQUENCY_HZ RESULT START_MS ELAPSED_MS", written as the sweep goes, START_MS
//   counted from the start of the sweep. Nothing else is written anywhere. LOG "-": no log, and
//   so nothing of the program's own between the calls, as in the real program (under an
//   emulator a line written costs as much as a short pause).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "sweep.h"
#include "tone_service/tone_service.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        return 2;
    }
    const int steps =
        argc >= 3 ? std::clamp(std::atoi(argv[2]), 0, sweep::kStepCount) : sweep::kStepCount;
    const std::uint32_t tone_ms =
        argc == 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))
                  : static_cast<std::uint32_t>(sweep::kToneDuration.count());
    const bool logged = std::string_view{argv[1]} != "-";
    const std::unique_ptr<std::FILE, FileCloser> log(logged ? std::fopen(argv[1], "w") : nullptr);
    if (logged && !log) {
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto sweep_start = Clock::now();
    auto since = [](Clock::time_point from, Clock::time_point to) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    for (int step = 0; step < steps; ++step) {
        const auto frequency_hz = static_cast<std::uint32_t>(sweep::FrequencyHz(step));
        const auto beep_start = log ? Clock::now() : Clock::time_point{};
        const std::int32_t result = Beep(frequency_hz, tone_ms);
        if (log) {
            const auto beep_end = Clock::now();
            // Written at once, so a log cut short by a fault still says how far the sweep got.
            std::fprintf(log.get(), "%d %u %d %lld %lld\n", step, frequency_hz, result,
                         since(sweep_start, beep_start), since(beep_start, beep_end));
            std::fflush(log.get());
        }
        Sleep(static_cast<std::uint32_t>(sweep::kPause.count()));
    }
    return 0;
}
