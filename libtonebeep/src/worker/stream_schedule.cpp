/*
 * Turns clock times into frame counts and back through one tied pair, origin_ and origin_frame_,
 * and derives every level from the latency. ToneStream ties the schedule with Tie or
 * StartWithTone, then asks it about its own count of frames written. The listener's place is
 * worked out as FrameAt less the latency, so the device is never consulted here.
 */
#include "stream_schedule.h"

#include <algorithm>

namespace tonebeep {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

StreamSchedule::StreamSchedule(std::uint32_t rate_hz, std::int64_t room_frames,
                               std::chrono::microseconds lead) noexcept
    : rate_hz_(rate_hz), max_latency_frames_(0) {
    // The cap has to be set before SetLatency, which reads it. Small device room can therefore
    // push the latency below kShortestLead.
    max_latency_frames_ = std::min(FramesFor(kStreamLatency), room_frames);
    SetLatency(FramesFor(std::clamp(lead, kShortestLead, kStreamLatency)));
}

std::int64_t StreamSchedule::FramesFor(std::chrono::microseconds time) const noexcept {
    // Multiplying first keeps times under a second from becoming zero; the result rounds down, so
    // 1500 us at 44100 Hz gives 66 frames.
    return time.count() * static_cast<std::int64_t>(rate_hz_) / 1'000'000;
}

std::chrono::microseconds StreamSchedule::TimeFor(std::int64_t frames) const noexcept {
    return std::chrono::microseconds{frames * 1'000'000 / static_cast<std::int64_t>(rate_hz_)};
}

void StreamSchedule::SetLatency(std::int64_t frames) noexcept {
    latency_frames_ = std::min(frames, max_latency_frames_);
    floor_frames_ = latency_frames_ * kFloorTwelfths / 12;
    refill_frames_ = latency_frames_ * kRefillTwelfths / 12;
}

void StreamSchedule::Tie(Clock::time_point now, std::int64_t frame_due_now) noexcept {
    origin_ = now;
    origin_frame_ = frame_due_now;
}

std::int64_t StreamSchedule::FrameAt(Clock::time_point at) const noexcept {
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin_).count();
    const std::int64_t rate = rate_hz_;
    // Whole seconds and the remainder are scaled apart, since ns * rate would overflow 64 bits
    // after about 53 hours at 48000 Hz. For 2.5 s there, 96000 + 24000 = 120000.
    return origin_frame_ + ns / kNanosPerSecond * rate +
           ns % kNanosPerSecond * rate / kNanosPerSecond;
}

StreamSchedule::Clock::time_point StreamSchedule::TimeOf(std::int64_t frame) const noexcept {
    const std::int64_t frames = frame - origin_frame_;
    const std::int64_t rate = rate_hz_;
    // Rounded up: at the time returned, the schedule has reached the frame.
    const std::int64_t ns =
        frames / rate * kNanosPerSecond + (frames % rate * kNanosPerSecond + rate - 1) / rate;
    return origin_ + std::chrono::nanoseconds{ns};
}

std::int64_t StreamSchedule::StartWithTone(Clock::time_point now, std::int64_t written,
                                           std::int64_t tone_frames) noexcept {
    const std::int64_t start_silence = FramesFor(kStartSilence);
    SetLatency(std::max(start_silence + tone_frames, FramesFor(kShortestLead)));
    // Frame `written` is heard now, so the schedule stands the latency on from it; a tone shorter
    // than that ends where the schedule stands now.
    Tie(now, written + latency_frames_);
    // With 960 frames of start silence, a shortest lead of 2400 and a tone of 480, the latency is
    // 2400 and 1920 silent frames go first.
    return std::max(start_silence, latency_frames_ - tone_frames);
}

std::int64_t StreamSchedule::TopUp(Clock::time_point now, std::int64_t written) const noexcept {
    return FrameAt(now) - latency_frames_ + refill_frames_ - written;
}

StreamSchedule::Clock::time_point StreamSchedule::TopUpDue(std::int64_t written) const noexcept {
    // Solves for the time when written less the listener's frame equals the floor.
    return TimeOf(written + latency_frames_ - floor_frames_);
}

std::int64_t StreamSchedule::RoomInTime(Clock::time_point now, std::int64_t written,
                                        std::int64_t buffer_frames) const noexcept {
    // The listener is at the schedule less the latency.
    return FrameAt(now) - latency_frames_ + buffer_frames - written;
}

bool StreamSchedule::RanDry(Clock::time_point now, std::int64_t written) const noexcept {
    // Strictly less: a listener exactly at the end of the queue has not run dry yet.
    return written < FrameAt(now) - latency_frames_;
}

}  // namespace tonebeep
