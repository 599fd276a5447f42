#include "tone_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tone_service {

ToneSynth::ToneSynth(std::uint32_t frequency_hz, std::chrono::milliseconds duration,
                     std::uint32_t sample_rate_hz) noexcept
    : frequency_hz_(frequency_hz),
      sample_rate_hz_(sample_rate_hz),
      total_frames_(static_cast<std::uint64_t>(duration.count()) * sample_rate_hz / 1000),
      edge_frames_(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(kEdgeLength.count()) * sample_rate_hz / 1'000'000,
          total_frames_ / 2)) {}

double ToneSynth::Envelope(std::uint64_t frame) const noexcept {
    // Half a cosine period rising from 0 to 1 over the edge, so both the level and its slope
    // start and end at zero: no click at either end.
    const std::uint64_t from_edge = std::min(frame, total_frames_ - 1 - frame);
    if (from_edge >= edge_frames_) {
        return 1.0;
    }
    const double x = static_cast<double>(from_edge) / static_cast<double>(edge_frames_);
    return 0.5 - 0.5 * std::cos(std::numbers::pi * x);
}

std::size_t ToneSynth::Fill(std::span<std::int16_t> out) noexcept {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), frames_left()));
    for (std::size_t i = 0; i < count; ++i, ++next_frame_) {
        // The phase is taken from an exact integer remainder, so it never drifts however long
        // the tone: frequency × frame mod rate stays well inside 64 bits for any duration.
        const auto phase = (frequency_hz_ * next_frame_) % sample_rate_hz_;
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(phase) /
                             static_cast<double>(sample_rate_hz_);
        out[i] = static_cast<std::int16_t>(
            std::lround(kTonePeak * Envelope(next_frame_) * std::sin(angle)));
    }
    return count;
}

}  // namespace tone_service
