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
// Beyond the tone itself, time for opening the device and for the worker to see the device take
// the tone. Time the program spends stopped does not count (see WorkerProcess::PlayTone).
constexpr milliseconds kAnswerAllowance{750};
// How late a call may come after the moment the program's previous calls lead up to and still
// be placed at that moment: the wake-ups of a busy machine and a stall of the program of 150 ms
// and more. The stream keeps a little more of its schedule (210 ms) unwritten between tones.
constexpr milliseconds kCatchUp{200};

// The worker lives from the first tone to the end of the program.
std::unique_ptr<tone_service::WorkerProcess>& Worker() {
    static std::unique_ptr<tone_service::WorkerProcess> worker;
    return worker;
}

// Where the program stands in the stream's schedule (which runs the stream's latency ahead of the
// listener): the end of the last tone that played, plus the pauses since. A program that calls
// Beep, Sleep, Beep... means its tones that far apart; what the machine adds to each call
// (wake-ups, scheduling, a stall) is taken out of where the next tone is placed, so it does not
// pile up over a sweep.
std::optional<steady_clock::time_point>& Timeline() {
    static std::optional<steady_clock::time_point> timeline;
    return timeline;
}

}  // namespace

std::int32_t Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept {
    const auto called_at = steady_clock::now();
    auto& timeline = Timeline();
    const bool on_time = timeline && called_at >= *timeline && called_at - *timeline <= kCatchUp;
    const auto start_at = on_time ? *timeline : called_at;
    timeline.reset();
    if (frequency_hz < kLowestFrequencyHz || frequency_hz > kHighestFrequencyHz) {
        return 0;
    }
    const milliseconds duration{duration_ms};
    const auto deadline = called_at + duration + kAnswerAllowance;
    auto& worker = Worker();
    if (!worker) {
        worker = tone_service::WorkerProcess::Start();
        if (!worker) {
            return 0;
        }
    }
    const auto answer = worker->PlayTone(frequency_hz, duration, start_at, deadline);
    if (!answer) {
        worker.reset();  // a new worker is started for the next tone
        return 0;
    }
    if (answer->played) {
        timeline = answer->end_at;
    }
    return answer->played ? 1 : 0;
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
    auto& timeline = Timeline();
    if (timeline) {
        *timeline += milliseconds{duration_ms};
    }
}
