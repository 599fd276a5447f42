// The samples of one tone: pitch, length, level, and edges that start and end at silence
// without a jump.
#include "tone_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tonebeep::ToneSynth;

constexpr std::uint32_t kRateHz = 48000;

std::vector<std::int16_t> Render(ToneSynth& synth, std::size_t piece) {
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> buffer(piece);
    while (synth.frames_left() > 0) {
        const std::size_t n = synth.Fill(buffer);
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    return samples;
}

double ZeroCrossingFrequency(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
    double first = -1, last = -1;
    int rising = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t =
                static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            first = rising == 0 ? t : first;
            last = t;
            ++rising;
        }
    }
    return rising < 2 ? 0 : (rising - 1) * kRateHz / (last - first);
}

struct ToneCase {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    // Zero crossings resolve high pitches in short tones less finely.
    double pitch_tolerance_hz;
};

class Tone : public testing::TestWithParam<ToneCase> {};

TEST_P(Tone, PitchLengthLevelAndEdges) {
    const auto [frequency_hz, duration_ms, pitch_tolerance_hz] = GetParam();
    ToneSynth synth(frequency_hz, std::chrono::milliseconds{duration_ms}, kRateHz);
    // Odd-sized pieces: the tone must not depend on how it is asked for.
    const std::vector<std::int16_t> x = Render(synth, 113);
    ASSERT_EQ(x.size(), std::size_t{duration_ms} * kRateHz / 1000);

    EXPECT_EQ(x.front(), 0);
    EXPECT_EQ(x.back(), 0);
    const auto peak = *std::max_element(x.begin(), x.end(),
                                        [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    EXPECT_NEAR(std::abs(peak), tonebeep::kTonePeak, tonebeep::kTonePeak * 0.01);

    // No step between neighbouring samples beyond the steepest slopes of the sine and of its
    // fade together: a click would be a jump at an edge.
    const double steepest = (2 * std::numbers::pi * frequency_hz / kRateHz +
                             std::numbers::pi / 2 / static_cast<double>(synth.edge_frames())) *
                                tonebeep::kTonePeak +
                            2;
    for (std::size_t i = 1; i < x.size(); ++i) {
        ASSERT_LE(std::abs(x[i] - x[i - 1]), steepest) << "at sample " << i;
    }
    // The edges only scale the sine: the first and last few milliseconds stay quieter than the
    // middle.
    const std::size_t edge = synth.edge_frames();
    ASSERT_GT(edge, 0u);
    for (std::size_t i = 0; i < edge / 4; ++i) {
        ASSERT_LT(std::abs(x[i]), tonebeep::kTonePeak / 2);
        ASSERT_LT(std::abs(x[x.size() - 1 - i]), tonebeep::kTonePeak / 2);
    }

    // The edges scale the sine without moving its zero crossings.
    const double measured = ZeroCrossingFrequency(x, edge / 2, x.size() - edge / 2);
    EXPECT_NEAR(measured, frequency_hz, pitch_tolerance_hz);
}

INSTANTIATE_TEST_SUITE_P(Table, Tone,
                         testing::Values(ToneCase{400, 500, 0.01}, ToneCase{895, 500, 0.01},
                                         ToneCase{37, 200, 0.01}, ToneCase{1000, 12, 0.05},
                                         ToneCase{12345, 50, 0.5}, ToneCase{15000, 20, 2.0}),
                         [](const testing::TestParamInfo<ToneCase>& info) {
                             return std::to_string(info.param.frequency_hz) + "Hz_" +
                                    std::to_string(info.param.duration_ms) + "ms";
                         });

// The volume scales the whole tone, edges included, and never beyond the usual level.
TEST(ToneVolume, ScalesTheAmplitudeUpToTheUsualLevel) {
    const auto peak_at = [](std::uint32_t volume_percent) {
        ToneSynth synth(1000, std::chrono::milliseconds{50}, kRateHz, volume_percent);
        const std::vector<std::int16_t> x = Render(synth, 256);
        int peak = 0;
        for (const auto sample : x) {
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        return peak;
    };
    EXPECT_NEAR(peak_at(50), tonebeep::kTonePeak / 2, 2);
    EXPECT_NEAR(peak_at(1), tonebeep::kTonePeak / 100, 2);
    EXPECT_EQ(peak_at(0), 0);
    EXPECT_EQ(peak_at(150), peak_at(100));
    EXPECT_NEAR(peak_at(100), tonebeep::kTonePeak, tonebeep::kTonePeak * 0.01);
}

TEST(ToneEdges, ShortTonesShareTheirLengthBetweenTheEdges) {
    ToneSynth tiny(440, std::chrono::milliseconds{4}, kRateHz);
    EXPECT_EQ(tiny.total_frames(), 192u);
    EXPECT_EQ(tiny.edge_frames(), 96u);
    ToneSynth none(440, std::chrono::milliseconds{0}, kRateHz);
    std::vector<std::int16_t> buffer(16, 7);
    EXPECT_EQ(none.Fill(buffer), 0u);
}

TEST(ToneLength, LongestRequestIsCountedWithoutOverflow) {
    // 2^32 - 1 ms is about 49.7 days: the sample count must not wrap.
    ToneSynth longest(400, std::chrono::milliseconds{4'294'967'295}, kRateHz);
    EXPECT_EQ(longest.total_frames(), 4'294'967'295ull * kRateHz / 1000);
}

}  // namespace
