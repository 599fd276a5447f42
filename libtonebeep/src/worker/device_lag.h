// What a device adds to a stream's latency, from its reports of its delay, and how the stream's
// schedule follows a device clock that runs slightly off the system's.
//
// A lag reading is the device's delay less the distance the schedule keeps ahead of the
// listener: what the device itself holds beyond that. Through a sound server the delay is good
// only to tens of milliseconds, and early on it wanders further (PipeWire's for seconds), so
// readings in the first seconds after the schedule was tied are not taken; where the lag settles
// is the mean of the next readings, and from then on the schedule is moved only by what the
// smoothed lag strays beyond a wide dead band: never within a sweep on a sound server, a little
// at a time after minutes on a device whose clock is off by 100 ppm.
#pragma once

#include <chrono>
#include <cstdint>

namespace tonebeep {

class DeviceLag {
  public:
    // Readings this long after the schedule was tied are the first taken.
    static constexpr std::chrono::seconds kSettleAfter{5};
    // How many readings the settled lag is the mean of.
    static constexpr int kSettleReadings = 16;
    // How far the smoothed lag may stray from where it settled before the schedule follows.
    static constexpr std::chrono::microseconds kDeadBand{60'000};
    // The weight of each reading in the smoothed lag, once settled.
    static constexpr double kSmoothing = 1.0 / 32;

    // The schedule has been tied anew: where the lag settles is learnt afresh.
    void Restart() noexcept;

    // A reading of `lag_frames`, taken `since_tied` after the schedule was tied, with the dead
    // band in frames. Returns the frames the schedule must be shifted by to follow the device
    // (StreamSchedule::Shift): positive when the device's lag has grown beyond the band (its
    // clock runs slow, and the queue would grow without end), negative when it has shrunk
    // (fast, and the queue would drain); 0 almost always.
    std::int64_t Read(double lag_frames, std::chrono::steady_clock::duration since_tied,
                      std::int64_t dead_band_frames) noexcept;

    // A reading that only says what the lag is now (as the stream ends), taken as it is.
    void Note(double lag_frames) noexcept { latest_frames_ = lag_frames; }

    // The lag after which the stream's last frame has reached the listener: the larger of the
    // smoothed lag and the latest reading.
    [[nodiscard]] double heard_after_frames() const noexcept;

  private:
    double smoothed_frames_ = 0;
    double settled_frames_ = 0;
    double latest_frames_ = 0;
    int readings_ = 0;
};

}  // namespace tonebeep
