// Where the program stands in the stream's schedule (which runs the stream's latency ahead of the
// listener). A program that plays a tone, then pauses or works, then plays the next means its
// tones exactly that far apart: the next tone is due at the end of the last one, plus the pauses
// asked of Pause since, plus the time the program spent outside the library's calls. What the
// machine adds inside the library's own calls (a wake-up, a stall while a tone waits, a pause
// that overslept) is not counted, so it does not pile up over a sweep; nor, outside them, is the
// program's code from one call to the next, kept from a processor for a while by a busy machine
// or a virtual machine's host.
//
// The clock and the threads' usage are the caller's to read and hand in, so that every rule here
// can be checked with made-up times (tests/unit/timeline_test.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "stream_timing.h"
#include "thread_usage.h"

namespace tonebeep {

class Timeline {
  public:
    using Clock = std::chrono::steady_clock;

    // How far in the past the moment a tone is due may lie and the tone still be placed there:
    // the wake-ups of a busy machine and a stall of the program inside the library's calls of
    // 150 ms and more. A stream with the full lead keeps a little more of its schedule unwritten
    // between tones; one with a shorter lead (a program's short first tone) less, and a call
    // later than that finds its place written and is placed as soon as the stream allows.
    static constexpr std::chrono::milliseconds kCatchUp{200};
    static_assert(kCatchUp < kUnwrittenAhead,
                  "a late tone's place must still be free in the stream");

    // A call of the library entered at `at` on `thread`, whose usage of a processor was `usage`
    // then: none where it was not read (a call entered within kShortestPause of the thread's
    // last return needs none).
    void Entered(Clock::time_point at, std::thread::id thread,
                 const std::optional<ThreadUsage>& usage) noexcept;
    // A call returned at `at` on `thread`, with `usage` then.
    void Returned(Clock::time_point at, std::thread::id thread,
                  const std::optional<ThreadUsage>& usage) noexcept;
    // A pause asked of Pause: it counts as asked, however long it really took.
    void Paused(std::chrono::nanoseconds asked) noexcept;
    // The last tone ends at `end_at` in the stream's schedule. None: the program has no timeline
    // (its tone failed), and its next tone is heard at once.
    void ToneEnded(std::optional<Clock::time_point> end_at) noexcept;

    // Where a tone asked for at `called_at` starts in the stream's schedule: where it is due, or
    // `called_at` itself when that lies beyond the catch-up or before it is due. None while the
    // program has no timeline: its first tone is heard at once.
    [[nodiscard]] std::optional<Clock::time_point> ToneStart(
        Clock::time_point called_at) const noexcept;
    [[nodiscard]] bool placed() const noexcept { return last_tone_end_.has_value(); }

  private:
    std::optional<Clock::time_point> last_tone_end_;
    std::chrono::nanoseconds requested_pauses_{0};
    std::chrono::nanoseconds outside_calls_{0};
    // When the last call of the library returned, on which thread, and that thread's usage then.
    Clock::time_point last_return_{};
    std::thread::id returned_on_;
    std::optional<ThreadUsage> usage_at_return_;
};

}  // namespace tonebeep
