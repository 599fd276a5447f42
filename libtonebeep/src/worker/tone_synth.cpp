#include "tone_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonebeep {
namespace {

// Rounded to the nearest sample value, halves away from zero: inline and vectorisable, where
// lrint is a library call.
std::int16_t ToSample(double value) noexcept {
    return static_cast<std::int16_t>(static_cast<int>(value + (value < 0 ? -0.5 : 0.5)));
}

}  // namespace

ToneSynth::ToneSynth(std::uint32_t frequency_hz, std::chrono::milliseconds duration,
                     std::uint32_t sample_rate_hz, std::uint32_t volume_percent) noexcept
    : frequency_hz_(frequency_hz),
      sample_rate_hz_(sample_rate_hz),
      total_frames_(static_cast<std::uint64_t>(duration.count()) * sample_rate_hz / 1000),
      edge_frames_(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(kEdgeLength.count()) * sample_rate_hz / 1'000'000,
          total_frames_ / 2)),
      peak_(kTonePeak * static_cast<double>(std::min(volume_percent, kFullVolumePercent)) /
            kFullVolumePercent) {
    for (std::size_t k = 0; k < kRun; ++k) {
        const auto phase = (frequency_hz_ * k) % sample_rate_hz_;
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(phase) /
                             static_cast<double>(sample_rate_hz_);
        step_cos_[k] = std::cos(angle);
        step_sin_[k] = std::sin(angle);
    }
}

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
    std::size_t i = 0;
    while (i < count) {
        // The phase is taken from an exact integer remainder at the start of every run, so it
        // never drifts however long the tone: frequency × frame mod rate stays well inside 64
        // bits for any duration. Within a run each sample is that phase plus k steps.
        const std::uint64_t offset = next_frame_ % kRun;
        const auto phase = (frequency_hz_ * (next_frame_ - offset)) % sample_rate_hz_;
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(phase) /
                             static_cast<double>(sample_rate_hz_);
        const double c = peak_ * std::cos(angle);
        const double s = peak_ * std::sin(angle);
        const auto run =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - i, kRun - offset));
        std::int16_t* const samples = out.data() + i;
        const double* const cosines = step_cos_.data() + offset;
        const double* const sines = step_sin_.data() + offset;
        if (next_frame_ < edge_frames_ || next_frame_ + run + edge_frames_ > total_frames_) {
            for (std::size_t j = 0; j < run; ++j) {
                samples[j] = ToSample(Envelope(next_frame_ + j) * (s * cosines[j] + c * sines[j]));
            }
        } else {
            for (std::size_t j = 0; j < run; ++j) {
                samples[j] = ToSample(s * cosines[j] + c * sines[j]);
            }
        }
        i += run;
        next_frame_ += run;
    }
    return count;
}

}  // namespace tonebeep
