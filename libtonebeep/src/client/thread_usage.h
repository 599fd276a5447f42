// What the calling thread has used of a processor: how the service tells a pause of the program
// between two of its calls from the machine keeping the program from a processor.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace tonebeep {

// Time outside the service's calls shorter than this is the calls' own cost, the program's code
// from one call to the next, not a pause: no pause can be asked for in less than a millisecond,
// and a loop of calls must not drift by its own instructions (a few microseconds each natively,
// tens under an emulator).
inline constexpr std::chrono::microseconds kShortestPause{500};

// A program pauses by sleeping or waiting, which gives up the processor, or by work. A thread that
// never gave up the processor between two calls and used less than this of it made no pause of
// its own: whatever else the time went to was the machine's. A busy machine preempts it; a virtual
// machine's host stops the whole guest now and then for milliseconds (measured up to 4 ms in a
// guest on a loaded host), and a kernel without steal-time or interrupt accounting charges that
// time to whichever thread was running, as processor time of its own. Work of this length between
// two tones is no pause a program means.
inline constexpr std::chrono::milliseconds kShortestWork{10};

// What the calling thread has used of a processor and how often it gave one up, by its own
// choice (a sleep, a wait) or not (another thread's turn). Two system calls: the thread's own
// clock (getrusage's times of a running thread are only as fresh as the last scheduler tick, up
// to 4 ms old) and getrusage for the switches. The scheduler's own figures in /proc cost about a
// hundred times more, as a file opened between tones.
struct ThreadUsage {
    std::chrono::nanoseconds processor_time{0};
    long yielded = 0;
    long preempted = 0;

    static std::optional<ThreadUsage> Now() noexcept {
        timespec used{};
        rusage usage{};
        if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0 ||
            ::getrusage(RUSAGE_THREAD, &usage) != 0) {
            return std::nullopt;
        }
        return ThreadUsage{
            std::chrono::seconds{used.tv_sec} + std::chrono::nanoseconds{used.tv_nsec},
            usage.ru_nvcsw, usage.ru_nivcsw};
    }
};

// Whether a thread's time from `before` to `after` (its usage read at both ends) was no pause of
// its own: it never slept or waited, and worked less than kShortestWork.
constexpr bool NoPauseOfItsOwn(const ThreadUsage& before, const ThreadUsage& after) {
    return after.yielded == before.yielded &&
           after.processor_time - before.processor_time < kShortestWork;
}

}  // namespace tonebeep
