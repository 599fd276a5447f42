/*
 * Sums the pauses asked for and the time spent outside the calls since the last tone's end, and
 * places the next tone by that sum.
 */
#include "timeline.h"

namespace tonebeep {

void Timeline::Entered(Clock::time_point at, std::thread::id thread,
                       const std::optional<ThreadUsage>& usage) noexcept {
    if (!last_tone_end_) {
        return;
    }
    const auto outside = at - last_return_;
    if (outside < kShortestPause) {
        return;
    }
    // Processor clocks compare only within one thread: after a change of thread or a missing
    // reading, the gap counts in full.
    if (usage && usage_at_return_ && returned_on_ == thread &&
        NoPauseOfItsOwn(*usage_at_return_, *usage)) {
        return;  // the machine's time: other threads', a hypervisor's, and a moment's work
    }
    outside_calls_ += outside;
}

void Timeline::Returned(Clock::time_point at, std::thread::id thread,
                        const std::optional<ThreadUsage>& usage) noexcept {
    usage_at_return_ = usage;
    returned_on_ = thread;
    last_return_ = at;
}

void Timeline::Paused(std::chrono::nanoseconds asked) noexcept {
    requested_pauses_ += asked;
}

void Timeline::ToneEnded(std::optional<Clock::time_point> end_at) noexcept {
    last_tone_end_ = end_at;
    // Both sums run from the tone's end, so they restart with it.
    requested_pauses_ = std::chrono::nanoseconds{0};
    outside_calls_ = std::chrono::nanoseconds{0};
}

std::optional<Timeline::Clock::time_point> Timeline::ToneStart(
    Clock::time_point called_at) const noexcept {
    if (!last_tone_end_) {
        return std::nullopt;
    }
    const auto due = *last_tone_end_ + requested_pauses_ + outside_calls_;
    // End 1000 ms plus a 50 ms pause is due at 1050: a call at 1100 gets 1050, one at 1300 gets
    // 1300.
    return due + kCatchUp < called_at || due > called_at ? called_at : due;
}

}  // namespace tonebeep
