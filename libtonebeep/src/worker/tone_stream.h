// One playback stream on an output (output_device.h), kept running between tones: where each
// tone goes in it, and when it counts as played, stuck or run dry. The same for every output.
//
// The stream is timed by counting frames, not by asking the device how much it holds: its
// schedule (stream_schedule.h) says where each tone lies in the frame count. Onsets are
// therefore exactly as far apart as the requests, whatever the device's own reports of its
// position (which through a sound server are coarse), and nothing accumulates over a sweep. The
// device's position is still read, to tell that it plays at all and to follow a device clock
// that runs slightly off the system's (device_lag.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "device_lag.h"
#include "output_device.h"
#include "stream_schedule.h"
#include "stream_timing.h"
#include "tone_player.h"
#include "tone_synth.h"

namespace tonebeep {

class ToneStream final : public TonePlayer {
  public:
    // How a wait of the stream's ended: ready, the one who asked hung up, or the device failed.
    enum class Wait : std::uint8_t { kReady, kHungUp, kFailed };

    // A stream on `device` (nullptr when there is none, or no memory), which starts with its
    // first tone. `lead` is the latency it keeps when that tone has a place in time (the lead of
    // the program's earlier stream, so that its timeline stays as far ahead of the listener as
    // it was).
    static std::unique_ptr<ToneStream> On(std::unique_ptr<OutputDevice> device,
                                          std::chrono::microseconds lead = kStreamLatency) noexcept;

    // Plays one tone, heard the stream's latency after `start_at` (or as soon as it can be, if
    // the stream has already been fed past that), and returns once the schedule has reached the
    // tone's end, that is once its last sample is the stream's latency away from the listener,
    // and the device has taken at least the first half of the tone (one that has not is stuck).
    // `end_at` receives that time. While it waits it watches `hangup_fd`, if given: when its
    // peer hangs up, the tone is abandoned at once.
    //
    // With no `start_at` (a tone with no place in time) the first tone of a stream is heard at
    // once, after kStartSilence: the two are written first, and the schedule is tied so that the
    // stream's latency is their length (within kShortestLead and the usual latency). Its end in
    // the schedule then lies before the tone is heard out, but it returns no earlier than the
    // device reports the tone's first sample played. On a stream already running it is heard
    // the latency after now.
    //
    // The tone goes to the device as it takes it and never further ahead of the listener than
    // the buffer holds, whatever the device says it can take (a device that never blocks would
    // otherwise be handed a long tone at the speed of memory); the hang-up is watched meanwhile
    // too. `volume_percent` is the tone's level, in percent of the usual one.
    ToneResult PlayTone(std::uint32_t frequency_hz, std::chrono::milliseconds duration,
                        std::optional<Clock::time_point> start_at, Clock::time_point& end_at,
                        int hangup_fd = -1,
                        std::uint32_t volume_percent = kFullVolumePercent) noexcept override;
    // Tops the queue up with silence, short of the schedule; false when the stream has failed.
    bool KeepFed() noexcept override;
    // Lets the last tone reach the listener: waits until heard_by(), if that is still ahead.
    // With only silence left unheard it returns at once.
    void Finish() noexcept override;
    // When the last tone's last sample has reached the listener: the device's lag after the
    // schedule reaches it, within what the device can hold plus a margin, so that a device that
    // reports nonsense cannot hold the program.
    [[nodiscard]] Clock::time_point heard_by() const noexcept override;

    // How long until KeepFed is due.
    [[nodiscard]] std::chrono::milliseconds feed_interval() const noexcept override;
    // The distance of the schedule ahead of the listener, and how far ahead of the listener the
    // stream has been written by now.
    [[nodiscard]] std::chrono::microseconds latency() const noexcept override;
    // The device's rate: a frequency of half of it or more cannot be carried.
    [[nodiscard]] std::uint32_t rate_hz() const noexcept override { return rate_hz_; }
    [[nodiscard]] bool PlaysSounds() const noexcept override { return true; }
    SoundFeed FeedSound(FrameSource& sound) noexcept override;

    // How often the stream has run dry since it opened: the device said so, or the schedule had
    // passed all that was queued.
    [[nodiscard]] int underruns() const noexcept { return underruns_ + device_->underruns(); }

    // Waits up to `timeout` for a message on `fd` (true), or its hang-up, doing the device's
    // I/O meanwhile.
    bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept override {
        return device_->AwaitMessage(fd, timeout);
    }

  private:
    ToneStream(std::unique_ptr<OutputDevice> device, std::chrono::microseconds lead) noexcept;

    // Writes the silence that starts the stream and ties the schedule to it.
    bool Prime() noexcept;
    // Ties the schedule to now: `frame_due_now` is due to be written now. The device's lag is
    // read afresh from then on.
    void TieSchedule(std::int64_t frame_due_now) noexcept;
    // Waits until the device has room for `wanted` frames (or more) and the listener is near
    // enough for them to stay within a buffer of it, in steps of at most a period, watching the
    // hang-up. `room` receives how many frames may be written now, at most a buffer's worth.
    Wait WaitForRoom(std::int64_t wanted, std::int64_t& room, int hangup_fd) noexcept;
    // Waits until the device reports its first `frames` frames played, or until `give_up`; false
    // when the peer of `hangup_fd` hung up meanwhile.
    bool WaitUntilPlayed(std::int64_t frames, Clock::time_point give_up,
                         int hangup_fd = -1) noexcept;
    bool WriteAll(const std::int16_t* samples, std::int64_t frames) noexcept;
    bool WriteSilence(std::int64_t frames) noexcept;
    // Handles an error of a device call: an interrupted call is retried as it is; a stream that
    // ran dry (or was suspended and resumed) is brought back into play, with the schedule tied
    // to it anew. False for anything else, which the caller takes for a failed device.
    bool Recover(int error) noexcept;
    // Reads the device's delay and lets the schedule follow the device's clock.
    bool Track() noexcept;
    // How far the listener is behind the schedule, from the device's delay: the latency, plus
    // what the device adds.
    [[nodiscard]] double LagOf(std::int64_t delay, Clock::time_point now) const noexcept;
    // Waits until the device has taken all but `frames_left` of what was written; kFailed once
    // `give_up` has passed.
    Wait WaitUntilTaken(std::int64_t frames_left, Clock::time_point give_up,
                        int hangup_fd) noexcept;

    std::unique_ptr<OutputDevice> device_;
    // Samples on their way to the device: a buffer's worth (buffer_frames_), so a tone of the
    // usual length goes out in one write.
    std::unique_ptr<std::int16_t[]> scratch_;
    std::uint32_t rate_hz_;
    std::int64_t buffer_frames_;
    std::int64_t period_frames_;
    // The clock tied to the frame count, the latency, and the top-up levels.
    StreamSchedule schedule_;
    // Frames written since the stream was opened; it plays from the first on.
    std::int64_t written_ = 0;
    // The frame after the last tone's last sample; none yet while it is zero.
    std::int64_t tone_end_frame_ = 0;
    // What the device adds to the latency, read from its delay.
    DeviceLag lag_;
    bool in_recovery_ = false;
    // The device has taken a frame of this stream: from then on it is stuck once it lags.
    bool taken_any_ = false;
    int underruns_ = 0;
};

}  // namespace tonebeep
