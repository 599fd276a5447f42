// What the calling thread has used of a processor: how the service tells a pause of the program
// between two of its calls from a busy machine keeping the program from a processor.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>

namespace tonebeep {

// Time outside the service's calls shorter than this is the calls' own cost, the program's code
// from one call to the next, not a pause: no pause can be asked for in less than a millisecond,
// and a loop of calls must not drift by its own instructions (a few microseconds each natively,
// tens under an emulator). A thread that was preempted meanwhile, and never slept or waited, is
// judged by the processor time it used: a busy machine can keep it from the next call for
// milliseconds.
inline constexpr std::chrono::microseconds kShortestPause{500};

// What the calling thread has used of a processor and how often it gave one up, by its own
// choice (a sleep, a wait) or not (another thread's turn). One system call: the scheduler's own
// figures in /proc cost about a hundred times more, as a file opened between tones.
struct ThreadUsage {
    std::chrono::nanoseconds processor_time{0};
    long yielded = 0;
    long preempted = 0;

    static std::optional<ThreadUsage> Now() noexcept {
        rusage usage{};
        if (::getrusage(RUSAGE_THREAD, &usage) != 0) {
            return std::nullopt;
        }
        const auto time = [](const timeval& t) {
            return std::chrono::seconds{t.tv_sec} + std::chrono::microseconds{t.tv_usec};
        };
        return ThreadUsage{time(usage.ru_utime) + time(usage.ru_stime), usage.ru_nvcsw,
                           usage.ru_nivcsw};
    }
};

// Whether a thread's time from `before` to `after` (its usage read at both ends) was no pause of
// its own: it was preempted, never slept or waited, and used no more than the calls' own cost.
constexpr bool OnlyKeptFromProcessor(const ThreadUsage& before, const ThreadUsage& after) {
    return after.yielded == before.yielded && after.preempted > before.preempted &&
           after.processor_time - before.processor_time < kShortestPause;
}

}  // namespace tonebeep
