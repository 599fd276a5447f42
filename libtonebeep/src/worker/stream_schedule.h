// The stream's schedule: the tie of the monotonic clock to the frame count, a fixed latency ahead
// of the listener, and the rules that follow from it, apart from the device so that they can be
// checked with made-up times (tests/unit/stream_schedule_test.cpp).
//
// Once a stream runs, frame n is heard a fixed time after frame 0, so where a tone lies in the
// frame count is where it lies in time. At time t the schedule stands at FrameAt(t): the frame
// due to be written then, the latency ahead of the one being heard. A tone asked for at t starts
// at that frame; between tones the queue is topped up with silence, though never all the way to
// the schedule, so that the place of a tone asked for a little late is still free.
#pragma once

#include <chrono>
#include <cstdint>

#include "stream_timing.h"

namespace tonebeep {

class StreamSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    // A device at `rate_hz` with room for a latency of `room_frames`: the latency is at most
    // kStreamLatency and that room, and starts as `lead`, at least kShortestLead.
    StreamSchedule(std::uint32_t rate_hz, std::int64_t room_frames,
                   std::chrono::microseconds lead) noexcept;

    [[nodiscard]] std::int64_t FramesFor(std::chrono::microseconds time) const noexcept;
    [[nodiscard]] std::chrono::microseconds TimeFor(std::int64_t frames) const noexcept;

    // Ties the schedule to `now`: `frame_due_now` is due to be written then.
    void Tie(Clock::time_point now, std::int64_t frame_due_now) noexcept;
    // Moves the schedule `frames` earlier in the frame count (a device whose clock runs slow
    // against the system's has its queue grow; the schedule follows).
    void Shift(std::int64_t frames) noexcept { origin_frame_ -= frames; }
    // The frame due to be written at `at`, and the time at which the schedule reaches `frame`
    // (rounded up: by then it has).
    [[nodiscard]] std::int64_t FrameAt(Clock::time_point at) const noexcept;
    [[nodiscard]] Clock::time_point TimeOf(std::int64_t frame) const noexcept;
    [[nodiscard]] Clock::time_point tied_at() const noexcept { return origin_; }

    // The stream starts with a tone heard at once (a program's first), after kStartSilence: the
    // latency becomes that silence and the tone's length, within kShortestLead and the device's
    // room, and the schedule is tied so that frame `written`, written next, is heard now. Returns
    // the silence to write ahead of the tone: kStartSilence, or what a tone shorter than the
    // latency leaves of it, so that the tone ends where the schedule stands now.
    std::int64_t StartWithTone(Clock::time_point now, std::int64_t written,
                               std::int64_t tone_frames) noexcept;

    // Between tones, with `written` frames written: how many frames of silence to write at
    // `now` (none when that is 0 or less), up to the refill level only, and when that is next
    // due (once the queue ahead of the listener has fallen to the floor).
    [[nodiscard]] std::int64_t TopUp(Clock::time_point now, std::int64_t written) const noexcept;
    [[nodiscard]] Clock::time_point TopUpDue(std::int64_t written) const noexcept;
    // How many frames may be written at `now` and stay within `buffer_frames` of the listener.
    [[nodiscard]] std::int64_t RoomInTime(Clock::time_point now, std::int64_t written,
                                          std::int64_t buffer_frames) const noexcept;
    // Whether the schedule has passed all that was written and queued: the stream ran dry.
    [[nodiscard]] bool RanDry(Clock::time_point now, std::int64_t written) const noexcept;

    [[nodiscard]] std::int64_t latency_frames() const noexcept { return latency_frames_; }
    [[nodiscard]] std::chrono::microseconds latency() const noexcept {
        return TimeFor(latency_frames_);
    }
    [[nodiscard]] std::uint32_t rate_hz() const noexcept { return rate_hz_; }

  private:
    void SetLatency(std::int64_t frames) noexcept;

    std::uint32_t rate_hz_;
    // The longest latency the device has room for.
    std::int64_t max_latency_frames_;
    std::int64_t latency_frames_ = 0;
    // Between tones the queue ahead of the listener is topped up once it falls to floor_frames_,
    // and up to refill_frames_ only.
    std::int64_t floor_frames_ = 0;
    std::int64_t refill_frames_ = 0;
    // At `origin_`, frame `origin_frame_` is due to be written.
    Clock::time_point origin_{};
    std::int64_t origin_frame_ = 0;
};

}  // namespace tonebeep
