// sweep_analyse: finds the tones in a recording of the sweep and measures them.
//
// Usage: sweep_analyse [--check] [--summary] [--table] RECORDING.wav
//        sweep_analyse --grid [--tolerance-ms MS] [--resume-after-ms MS] RECORDING.wav
//   (default)  one line of key=value figures for scripts
//   --table    one line per tone as well: onset, length, frequency, gap
//   --summary  one sentence for a person
//   --check    exit 1 unless the recording holds the whole sweep, rising, in tune and on time
//   --grid     whether every tone lies on the sweep's step grid through the first tone, within
//              --tolerance-ms (default 1), none comes early and none is cut short: prints
//              "grid_worst_ms=W resumed_at_tone=K" and a "FAIL: ..." line for each fault, and
//              exits 1 if there is one. With --resume-after-ms MS (the program was stopped for
//              MS, longer than its stream covers) the grid starts again at the first tone that
//              follows the one before by more than a step and half of MS.
//
// Reads 16-bit PCM WAV (the first channel). A tone is a run where the mean-|x| envelope (5 ms
// window) stays above half of the loudest tone's level; its onset and end are the half-level
// points, so onset-to-onset intervals do not depend on edge shape, and its frequency comes from the
// interpolated zero crossings of its middle part.
//
// A dropout is audio missing inside a tone: a tone split in two (two pieces of the same pitch, or
// a piece too short to measure), a stretch of digital silence inside a tone, or a tone cut short
// (more than 3 ms shorter than the median tone). Each counts once in `dropouts`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep.h"

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;
constexpr double kToneLengthMs = Milliseconds(sweep::kToneDuration).count();
constexpr double kStepIntervalMs = Milliseconds(sweep::kStepInterval).count();
// Shorter than the sweep's tone by more than its fades (measured between the edges' half-level
// points) is cut short.
constexpr double kCutShortMs = 8.0;

constexpr double kWindowMs = 5.0;
constexpr double kStepMs = 0.25;
constexpr double kShortestToneMs = 20.0;
constexpr double kSkipEdgeMs = 20.0;  // kept out of the frequency measurement

struct Recording {
    std::uint32_t rate_hz = 0;
    std::vector<double> samples;  // first channel, full scale = 1
};

struct Tone {
    double onset_ms;
    double length_ms;
    double frequency_hz;
    int silent_runs;  // stretches of digital silence inside the tone
};

constexpr double kSilentRunMs = 0.5;   // this long at (near) zero is not a waveform
constexpr double kSilentLevel = 1e-3;  // of full scale; the tones peak at 0.5
constexpr double kShortToneMs = 3.0;   // shorter than the median by more: cut short
constexpr double kSamePitchHz = 2.5;   // half a step of the sweep

std::uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::optional<Recording> ReadWav(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    Recording rec;
    std::uint16_t channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        std::size_t size = Le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
            channels = Le16(chunk + 10);
            rec.rate_hz = Le32(chunk + 12);
            bits = Le16(chunk + 22);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A recorder stopped hard leaves the length unset: take what is there.
            size = std::min(size, bytes.size() - at - 8);
            if (bits != 16 || channels == 0 || rec.rate_hz == 0) {
                return std::nullopt;
            }
            const std::size_t frames = size / (2u * channels);
            rec.samples.reserve(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                const auto* s = chunk + 8 + i * 2u * channels;
                rec.samples.push_back(static_cast<std::int16_t>(Le16(s)) / 32768.0);
            }
            return rec;
        }
        // A chunk said to be longer than the rest of the file ends the search (stepping over it
        // could wrap a 32-bit offset round to where it began, and loop there).
        if (size > bytes.size() - at - 8) {
            return std::nullopt;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

double MeasureFrequency(const std::vector<double>& x, std::size_t from, std::size_t to,
                        std::uint32_t rate_hz) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (crossings == 0) {
                first = t;
            }
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0;
    }
    return (crossings - 1) * rate_hz / (last - first);
}

int CountSilentRuns(const Recording& rec, std::size_t from, std::size_t to) {
    const auto shortest = static_cast<std::size_t>(rec.rate_hz * kSilentRunMs / 1000);
    int runs = 0;
    std::size_t quiet = 0;
    for (std::size_t i = from; i < to; ++i) {
        quiet = std::fabs(rec.samples[i]) < kSilentLevel ? quiet + 1 : 0;
        if (quiet == shortest) {
            ++runs;
        }
    }
    return runs;
}

std::vector<Tone> FindTones(const Recording& rec) {
    // Mean |x| over a window of two periods of the lowest tone, taken every step: a window
    // shorter than a period would dip at every zero crossing.
    const auto window =
        std::max<std::size_t>(2, static_cast<std::size_t>(rec.rate_hz * kWindowMs / 1000));
    const auto step =
        std::max<std::size_t>(1, static_cast<std::size_t>(rec.rate_hz * kStepMs / 1000));
    std::vector<double> running_sum(rec.samples.size() + 1, 0.0);
    for (std::size_t i = 0; i < rec.samples.size(); ++i) {
        running_sum[i + 1] = running_sum[i] + std::fabs(rec.samples[i]);
    }
    std::vector<double> envelope;  // envelope[j] is centred on sample j × step + window / 2
    for (std::size_t at = 0; at + window <= rec.samples.size(); at += step) {
        envelope.push_back((running_sum[at + window] - running_sum[at]) /
                           static_cast<double>(window));
    }
    const double step_ms = 1000.0 * static_cast<double>(step) / rec.rate_hz;
    const double centre_ms = 500.0 * static_cast<double>(window) / rec.rate_hz;
    if (envelope.empty()) {
        return {};
    }
    const double threshold = 0.5 * *std::max_element(envelope.begin(), envelope.end());
    if (threshold < 1e-4) {
        return {};  // silence
    }
    // Where the envelope crosses the threshold, interpolated between block centres.
    const auto crossing_ms = [&](std::size_t below, std::size_t above) {
        const double a = envelope[below], b = envelope[above];
        const double frac = (threshold - a) / (b - a);
        const double index = static_cast<double>(below) + (above > below ? frac : -frac);
        return index * step_ms + centre_ms;
    };
    std::vector<Tone> tones;
    std::size_t i = 0;
    while (i < envelope.size()) {
        if (envelope[i] < threshold) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < envelope.size() && envelope[i] >= threshold) {
            ++i;
        }
        const std::size_t end = i;  // first block below
        const double onset = start > 0 ? crossing_ms(start - 1, start) : 0.0;
        const double finish = end < envelope.size()
                                  ? crossing_ms(end, end - 1)
                                  : static_cast<double>(end) * step_ms + centre_ms;
        if (finish - onset < kShortestToneMs) {
            continue;
        }
        const auto skip = static_cast<std::size_t>(rec.rate_hz * kSkipEdgeMs / 1000);
        const std::size_t from = start * step + skip;
        const std::size_t to = end * step > from + skip ? end * step - skip : from;
        tones.push_back({onset, finish - onset,
                         MeasureFrequency(rec.samples, from, to, rec.rate_hz),
                         CountSilentRuns(rec, from, to)});
    }
    return tones;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

struct GridOptions {
    double tolerance_ms = 1.0;
    std::optional<double> resume_after_ms;
};

// The timing a listener checks by ear: every tone on its place, none early, none cut short.
// Prints the figures and one FAIL line per fault; true when there is none.
bool CheckGrid(const std::vector<Tone>& tones, const GridOptions& options) {
    bool held = true;
    const auto fail = [&held](const char* format, std::size_t tone, double value) {
        std::printf(format, tone, value);
        held = false;
    };
    if (tones.empty()) {
        std::printf("FAIL: no tone recorded\n");
        return false;
    }
    double base_ms = tones.front().onset_ms;
    double worst_ms = 0;
    std::size_t resumed_at = 0;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const Tone& t = tones[k];
        if (k > 0) {
            const double since_ms = t.onset_ms - tones[k - 1].onset_ms;
            if (options.resume_after_ms &&
                since_ms > kStepIntervalMs + *options.resume_after_ms / 2) {
                base_ms = t.onset_ms - static_cast<double>(k) * kStepIntervalMs;
                resumed_at = k;
            }
            if (since_ms < kStepIntervalMs - options.tolerance_ms) {
                fail("FAIL: tone %zu came %.1f ms after the one before\n", k, since_ms);
            }
        }
        worst_ms = std::max(
            worst_ms, std::fabs(t.onset_ms - base_ms - static_cast<double>(k) * kStepIntervalMs));
        if (t.length_ms < kToneLengthMs - kCutShortMs) {
            fail("FAIL: tone %zu lasted %.1f ms\n", k, t.length_ms);
        }
    }
    std::printf("grid_worst_ms=%.2f resumed_at_tone=%zu\n", worst_ms, resumed_at);
    if (worst_ms > options.tolerance_ms) {
        std::printf("FAIL: a tone lies %.2f ms off the grid\n", worst_ms);
        held = false;
    }
    return held;
}

// A duration in milliseconds from the command line: a finite number, not negative.
std::optional<double> ParseMs(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

struct Options {
    bool check = false, summary = false, table = false, grid = false;
    GridOptions grid_options;
    const char* path = nullptr;
};

// The command line, or nothing where it is not one of the usage's two forms.
std::optional<Options> ParseArguments(int argc, char* argv[]) {
    Options options;
    bool grid_option = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--tolerance-ms" || arg == "--resume-after-ms") {
            const auto value = i + 1 < argc ? ParseMs(argv[++i]) : std::nullopt;
            if (!value) {
                return std::nullopt;
            }
            grid_option = true;
            if (arg == "--tolerance-ms") {
                options.grid_options.tolerance_ms = *value;
            } else {
                options.grid_options.resume_after_ms = value;
            }
        } else if (arg == "--grid") {
            options.grid = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--summary") {
            options.summary = true;
        } else if (arg == "--table") {
            options.table = true;
        } else if (!options.path && !arg.starts_with("--")) {
            options.path = argv[i];
        } else {
            return std::nullopt;
        }
    }
    const bool grid_alone = !options.check && !options.summary && !options.table;
    if (!options.path || (options.grid && !grid_alone) || (grid_option && !options.grid)) {
        return std::nullopt;
    }
    return options;
}

// What the default line, the summary and --check say of the tones.
struct SweepFigures {
    int count = 0;
    double min_hz = 0, max_hz = 0, max_error_hz = 0;
    double min_length_ms = 0, max_length_ms = 0;
    double min_gap_ms = 0, max_gap_ms = 0;
    double interval_median_ms = 0, interval_p95_dev_ms = 0, interval_max_dev_ms = 0;
    double drift_ms = 0, span_s = 0;
    bool rising = true;
    int dropouts = 0;
};

// Dropouts: splits, silence inside tones, tones cut short.
int CountDropouts(const std::vector<Tone>& tones) {
    const int count = static_cast<int>(tones.size());
    std::vector<double> lengths;
    for (const Tone& t : tones) {
        lengths.push_back(t.length_ms);
    }
    const double median_length = Percentile(lengths, 0.5);
    const auto split = [&](int k) {  // piece k continues piece k - 1: the same tone, broken
        if (k <= 0 || k >= count) {
            return false;
        }
        const Tone& t = tones[static_cast<std::size_t>(k)];
        return t.frequency_hz == 0 ||
               std::fabs(t.frequency_hz - tones[static_cast<std::size_t>(k - 1)].frequency_hz) <
                   kSamePitchHz;
    };
    int dropouts = 0;
    for (int k = 0; k < count; ++k) {
        const Tone& t = tones[static_cast<std::size_t>(k)];
        const bool cut = t.length_ms < median_length - kShortToneMs && !split(k + 1);
        dropouts += t.silent_runs + (split(k) || (cut && t.silent_runs == 0) ? 1 : 0);
    }
    return dropouts;
}

// The silence between tone K - 1's end and tone K's onset.
double GapBeforeMs(const std::vector<Tone>& tones, std::size_t k) {
    const Tone& before = tones[k - 1];
    return tones[k].onset_ms - before.onset_ms - before.length_ms;
}

SweepFigures Measure(const std::vector<Tone>& tones) {
    SweepFigures f;
    f.count = static_cast<int>(tones.size());
    std::vector<double> interval_deviation;  // |onset-to-onset - 520 ms|
    std::vector<double> intervals;
    std::vector<double> gaps;
    for (int k = 0; k < f.count; ++k) {
        const Tone& t = tones[static_cast<std::size_t>(k)];
        f.max_error_hz =
            std::max(f.max_error_hz, std::fabs(t.frequency_hz - sweep::FrequencyHz(k)));
        f.min_length_ms = k == 0 ? t.length_ms : std::min(f.min_length_ms, t.length_ms);
        f.max_length_ms = std::max(f.max_length_ms, t.length_ms);
        f.min_hz = k == 0 ? t.frequency_hz : std::min(f.min_hz, t.frequency_hz);
        f.max_hz = std::max(f.max_hz, t.frequency_hz);
        if (k > 0) {
            const Tone& before = tones[static_cast<std::size_t>(k - 1)];
            f.rising = f.rising && t.frequency_hz > before.frequency_hz;
            interval_deviation.push_back(std::fabs(t.onset_ms - before.onset_ms - kStepIntervalMs));
            intervals.push_back(t.onset_ms - before.onset_ms);
            gaps.push_back(GapBeforeMs(tones, static_cast<std::size_t>(k)));
        }
    }
    if (!gaps.empty()) {
        f.min_gap_ms = *std::min_element(gaps.begin(), gaps.end());
        f.max_gap_ms = *std::max_element(gaps.begin(), gaps.end());
    }
    f.interval_median_ms = Percentile(intervals, 0.5);
    f.interval_p95_dev_ms = Percentile(interval_deviation, 0.95);
    f.interval_max_dev_ms = Percentile(interval_deviation, 1.0);
    if (f.count > 0) {
        f.drift_ms =
            tones.back().onset_ms - tones.front().onset_ms - kStepIntervalMs * (f.count - 1);
        f.span_s = (tones.back().onset_ms + tones.back().length_ms - tones.front().onset_ms) / 1000;
    }
    f.dropouts = CountDropouts(tones);
    return f;
}

void PrintTable(const std::vector<Tone>& tones) {
    std::printf("tone  onset_ms  length_ms  frequency_hz  gap_before_ms  silent_runs\n");
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const Tone& t = tones[k];
        std::printf("%4zu %9.2f %10.2f %13.3f %14.1f %12d\n", k, t.onset_ms, t.length_ms,
                    t.frequency_hz, k > 0 ? GapBeforeMs(tones, k) : 0.0, t.silent_runs);
    }
}

void PrintFigures(const SweepFigures& f) {
    std::printf(
        "tones=%d min_hz=%.3f max_hz=%.3f max_error_hz=%.3f min_length_ms=%.1f "
        "max_length_ms=%.1f min_gap_ms=%.1f max_gap_ms=%.1f interval_median_ms=%.2f "
        "interval_p95_dev_ms=%.2f interval_max_dev_ms=%.2f drift_ms=%.1f span_s=%.3f "
        "rising=%d dropouts=%d\n",
        f.count, f.min_hz, f.max_hz, f.max_error_hz, f.min_length_ms, f.max_length_ms, f.min_gap_ms,
        f.max_gap_ms, f.interval_median_ms, f.interval_p95_dev_ms, f.interval_max_dev_ms,
        f.drift_ms, f.span_s, f.rising ? 1 : 0, f.dropouts);
}

// --check: whether the tones are the whole sweep; says why not on stderr.
bool HoldsWholeSweep(const SweepFigures& f) {
    // Loose bounds: this checks what is heard (count, pitch, order, length), not timing targets.
    const bool whole_sweep = f.count == sweep::kStepCount && f.rising && f.max_error_hz <= 1.0 &&
                             f.min_length_ms >= kToneLengthMs - 50 &&
                             f.max_length_ms <= kToneLengthMs + 50;
    if (!whole_sweep) {
        std::fprintf(stderr,
                     "sweep_analyse: not the whole sweep (%d tones, max error %.3f Hz, "
                     "length %.1f..%.1f ms, rising=%d)\n",
                     f.count, f.max_error_hz, f.min_length_ms, f.max_length_ms, f.rising ? 1 : 0);
    }
    return whole_sweep;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::optional<Options> options = ParseArguments(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: sweep_analyse [--check] [--summary] [--table] RECORDING.wav\n"
                     "       sweep_analyse --grid [--tolerance-ms MS] [--resume-after-ms MS] "
                     "RECORDING.wav\n");
        return 2;
    }
    const auto rec = ReadWav(options->path);
    if (!rec) {
        std::fprintf(stderr, "sweep_analyse: %s is not a 16-bit PCM WAV file\n", options->path);
        return 2;
    }
    const std::vector<Tone> tones = FindTones(*rec);
    if (options->grid) {
        return CheckGrid(tones, options->grid_options) ? 0 : 1;
    }
    const SweepFigures figures = Measure(tones);
    if (options->table) {
        PrintTable(tones);
    }
    if (options->summary) {
        std::printf("%d tones from %.1f Hz to %.1f Hz over %.1f s\n", figures.count, figures.min_hz,
                    figures.max_hz, figures.span_s);
    } else {
        PrintFigures(figures);
    }
    return !options->check || HoldsWholeSweep(figures) ? 0 : 1;
}
