#include "tone_service/tone_service.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "audio_worker.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The range the Windows tone service accepts; anything else fails there too.
constexpr std::uint32_t kLowestFrequencyHz = 37;
constexpr std::uint32_t kHighestFrequencyHz = 32767;
// Beyond the tone itself, time for opening the device and for the last sample to be heard.
constexpr milliseconds kAnswerAllowance{750};

// The worker lives from the first tone to the end of the program.
std::unique_ptr<tone_service::WorkerProcess>& Worker() {
    static std::unique_ptr<tone_service::WorkerProcess> worker;
    return worker;
}

}  // namespace

std::int32_t Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept {
    if (frequency_hz < kLowestFrequencyHz || frequency_hz > kHighestFrequencyHz) {
        return 0;
    }
    const milliseconds duration{duration_ms};
    const auto deadline = steady_clock::now() + duration + kAnswerAllowance;
    auto& worker = Worker();
    if (!worker) {
        worker = tone_service::WorkerProcess::Start();
        if (!worker) {
            return 0;
        }
    }
    const std::optional<bool> played = worker->PlayTone(frequency_hz, duration, deadline);
    if (!played) {
        worker.reset();  // a new worker is started for the next tone
        return 0;
    }
    return *played ? 1 : 0;
}

void Sleep(std::uint32_t duration_ms) noexcept {
    timespec wake_at{};
    ::clock_gettime(CLOCK_MONOTONIC, &wake_at);
    const auto total_ns = static_cast<std::int64_t>(wake_at.tv_nsec) +
                          std::chrono::nanoseconds{milliseconds{duration_ms}}.count();
    wake_at.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000);
    wake_at.tv_nsec = static_cast<long>(total_ns % 1'000'000'000);
    // An absolute deadline on the monotonic clock: a signal only interrupts, never shortens.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
    }
}
