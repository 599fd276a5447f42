/*
 * Turns raw 16-bit captures into a list of tones and compares them with the log a case wrote.
 * Judge first gathers the tones from the parent's capture files, then reads the log into three
 * lists: least lengths, onset spacings and absolute onsets. The number of tones is checked before
 * the rest, because the other checks index the tones by position. Failures are collected and
 * printed after the line of figures.
 */
#include "host_judge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "host_harness.h"

namespace service_host {
namespace {

// A sine crossing zero inside a tone rounds to at most one zero sample; the faded ends of two
// tones that touch leave a run of several between them.
constexpr std::size_t kLongestCrossing = 3;
// A tone's nonzero samples may fall short of its duration by its near-silent fade edges.
constexpr double kEdgeAllowanceMs = 2.0;
// Onset spacing, capture against the program's own clock: the service's and the program's time
// stamps around one call lie this close.
constexpr double kSpacingToleranceMs = 0.5;

struct HeardTone {
    std::size_t onset;
    std::size_t length;
};

// Splits the samples into tones wherever at least kLongestCrossing zeros stand in a row. For
// samples 0 0 0 5 0 7 0 0 0 4, the lone zero is a crossing, so the first tone has onset 3 and
// length 3; the three zeros after it make the 4 a second tone with onset 9 and length 1.
std::vector<HeardTone> TonesInFile(const std::filesystem::path& capture) {
    std::ifstream in(capture, std::ios::binary);
    std::vector<std::int16_t> samples;
    std::int16_t sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        samples.push_back(sample);
    }
    std::vector<HeardTone> tones;
    std::size_t quiet_run = kLongestCrossing;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] == 0) {
            ++quiet_run;
            continue;
        }
        if (quiet_run >= kLongestCrossing || tones.empty()) {
            tones.push_back({i, 0});
        }
        // Reaches to the latest nonzero sample, so zeros inside a tone count towards its length
        // and the silence after it does not.
        tones.back().length = i + 1 - tones.back().onset;
        quiet_run = 0;
    }
    return tones;
}

// Each worker's stream goes to a file of its own: NAME, then NAME.0001 and on, in their order.
std::vector<HeardTone> TonesIn(const std::filesystem::path& folder, const std::string& name) {
    std::vector<std::filesystem::path> captures;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // The prefix takes in the numbered files too, and leaves out the child's capture, the
        // configurations and the log, which share the folder.
        if (entry.path().filename().string().starts_with(name)) {
            captures.push_back(entry.path());
        }
    }
    // A directory is listed in no particular order. Sorting puts the bare name before its numbered
    // successors, since it is their prefix, and so restores the order of the streams.
    std::sort(captures.begin(), captures.end());
    std::vector<HeardTone> tones;
    for (const auto& capture : captures) {
        const auto heard = TonesInFile(capture);
        // Onsets stay counted from the start of their own file, so a spacing or onset has a
        // meaning only for tones captured in the same stream or, for an onset, within that stream.
        tones.insert(tones.end(), heard.begin(), heard.end());
    }
    return tones;
}

double FramesToMs(std::size_t frames) {
    return static_cast<double>(frames) * 1000.0 / kRateHz;
}

}  // namespace

int Judge(const std::string& mode, const std::string& log, const std::string& folder) {
    const auto tones = TonesIn(folder, "parent.raw");
    // The lines of kind "tone" carry no index: the first one is matched with the first tone heard,
    // so a case must log them in the order they are played.
    std::vector<double> least;
    std::vector<std::pair<int, double>> spacings;
    std::vector<std::pair<int, double>> onsets;
    std::ifstream in(log);
    for (std::string kind; in >> kind;) {
        if (kind == "tone") {
            double ms = 0;
            in >> ms;
            least.push_back(ms);
        } else if (kind == "spacing") {
            int first = 0;
            double ms = 0;
            in >> first >> ms;
            spacings.emplace_back(first, ms);
        } else if (kind == "onset") {
            int tone = 0;
            double ms = 0;
            in >> tone >> ms;
            onsets.emplace_back(tone, ms);
        }
    }
    std::vector<std::string> failures;
    std::printf("%s: tones=%zu expected=%zu", mode.c_str(), tones.size(), least.size());
    // With a tone missing or extra, every index after it could name the wrong tone, so the finer
    // checks are skipped and the count alone is reported.
    if (tones.size() != least.size()) {
        failures.push_back("the capture holds " + std::to_string(tones.size()) + " tones, not " +
                           std::to_string(least.size()));
    } else {
        for (std::size_t i = 0; i < tones.size(); ++i) {
            const double length_ms = FramesToMs(tones[i].length);
            // A least length of 0 accepts a tone of any length. For 200 ms, anything from 198 ms,
            // or 9504 frames, passes; longer tones are not a failure.
            if (least[i] > 0 && length_ms < least[i] - kEdgeAllowanceMs) {
                failures.push_back("tone " + std::to_string(i) + " lasted " +
                                   std::to_string(length_ms) + " ms");
            }
        }
        for (const auto& [first, want_ms] : spacings) {
            const auto at = static_cast<std::size_t>(first);
            // Measured from onset to onset, so it includes the first tone's own length. Spacing N
            // needs tones N and N + 1 in the log.
            const double got_ms = FramesToMs(tones[at + 1].onset - tones[at].onset);
            std::printf(" spacing%d_ms=%.3f want=%.3f", first, got_ms, want_ms);
            if (std::fabs(got_ms - want_ms) > kSpacingToleranceMs) {
                failures.push_back("tones " + std::to_string(first) + " and " +
                                   std::to_string(first + 1) + " lie " + std::to_string(got_ms) +
                                   " ms apart, not " + std::to_string(want_ms));
            }
        }
        for (const auto& [tone, want_ms] : onsets) {
            const double got_ms = FramesToMs(tones[static_cast<std::size_t>(tone)].onset);
            std::printf(" onset%d_ms=%.3f want=%.3f", tone, got_ms, want_ms);
            if (std::fabs(got_ms - want_ms) > kSpacingToleranceMs) {
                failures.push_back("tone " + std::to_string(tone) + " begins at " +
                                   std::to_string(got_ms) + " ms, not " + std::to_string(want_ms));
            }
        }
    }
    std::printf("\n");
    for (const auto& failure : failures) {
        std::printf("FAIL: %s\n", failure.c_str());
    }
    return failures.empty() ? 0 : 1;
}

}  // namespace service_host
