// Sample generation for one tone: a sine at a whole-hertz frequency with raised-cosine edges,
// produced in pieces so that a long tone never needs a buffer of its own length.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace tonebeep {

// About half of full scale: loud enough to hear clearly, far from clipping. A tone's volume
// (tonebeep_set_volume) is a percentage of it.
inline constexpr std::int16_t kTonePeak = 16384;
inline constexpr std::uint32_t kFullVolumePercent = 100;
// Fade-in and fade-out length, inside the tone's duration; short tones split it.
inline constexpr std::chrono::microseconds kEdgeLength{5000};

class ToneSynth {
  public:
    // `volume_percent` scales the amplitude: 100 is kTonePeak, 50 half of it; above 100 counts
    // as 100.
    ToneSynth(std::uint32_t frequency_hz, std::chrono::milliseconds duration,
              std::uint32_t sample_rate_hz,
              std::uint32_t volume_percent = kFullVolumePercent) noexcept;

    [[nodiscard]] std::uint64_t total_frames() const noexcept { return total_frames_; }
    [[nodiscard]] std::uint64_t frames_left() const noexcept { return total_frames_ - next_frame_; }
    [[nodiscard]] std::uint64_t edge_frames() const noexcept { return edge_frames_; }

    // Writes the next samples into `out` (as many as fit and remain); returns how many.
    std::size_t Fill(std::span<std::int16_t> out) noexcept;

  private:
    [[nodiscard]] double Envelope(std::uint64_t frame) const noexcept;

    std::uint64_t frequency_hz_;
    std::uint64_t sample_rate_hz_;
    std::uint64_t total_frames_;
    std::uint64_t edge_frames_;
    std::uint64_t next_frame_ = 0;
    double peak_;
    // The phase is exact at every 64th frame; the frames between are that phase advanced by k
    // steps, k < 64, through these: each sample is then computed on its own, with no chain of
    // rotations, and a run of them in one vectorised loop.
    static constexpr std::size_t kRun = 64;
    std::array<double, kRun> step_cos_{};
    std::array<double, kRun> step_sin_{};
};

}  // namespace tonebeep
