/*
 * Turns noisy lag readings into small schedule shifts: the mean of the first readings becomes a
 * fixed reference, and later ones feed a smoothed lag kept within the dead band around it.
 */
#include "device_lag.h"

#include <algorithm>
#include <cmath>

namespace tonebeep {

void DeviceLag::Restart() noexcept {
    // The smoothed lag stays, so heard_after_frames() still has a value until settling overwrites
    // it.
    readings_ = 0;
    settled_frames_ = 0;
}

std::int64_t DeviceLag::Read(double lag_frames, std::chrono::steady_clock::duration since_tied,
                             std::int64_t dead_band_frames) noexcept {
    latest_frames_ = lag_frames;
    if (since_tied < kSettleAfter) {
        return 0;  // the device is still starting: its lag is not yet what it will be
    }
    ++readings_;
    if (readings_ <= kSettleReadings) {
        settled_frames_ += (lag_frames - settled_frames_) / readings_;
        smoothed_frames_ = settled_frames_;
        return 0;
    }
    smoothed_frames_ += (lag_frames - smoothed_frames_) * kSmoothing;
    const double strayed = smoothed_frames_ - settled_frames_;
    const auto band = static_cast<double>(dead_band_frames);
    if (std::fabs(strayed) <= band) {
        return 0;
    }
    // Only the excess is shifted: with a band of 2880, straying by -2890 gives -10.
    const auto shift = static_cast<std::int64_t>(strayed - std::copysign(band, strayed));
    // Readings against the shifted schedule change by as much, so the same excess isn't returned
    // twice.
    smoothed_frames_ -= static_cast<double>(shift);
    return shift;
}

double DeviceLag::heard_after_frames() const noexcept {
    return std::max(smoothed_frames_, latest_frames_);
}

}  // namespace tonebeep
