// Sleeping to a moment on the monotonic clock, the clock of steady_clock.
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>

namespace tonebeep {

// Sleeps until `at`, signals notwithstanding: an absolute deadline is only interrupted, never
// shortened or restarted.
inline void SleepUntil(std::chrono::steady_clock::time_point at) noexcept {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (since_epoch <= 0) {
        return;
    }
    constexpr long long kNanosPerSecond = 1'000'000'000;
    timespec wake_at{};
    wake_at.tv_sec = static_cast<time_t>(since_epoch / kNanosPerSecond);
    wake_at.tv_nsec = static_cast<long>(since_epoch % kNanosPerSecond);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
    }
}

}  // namespace tonebeep
