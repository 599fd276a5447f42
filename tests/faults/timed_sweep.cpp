// timed_sweep: the sweep's calls, in the program's order, made through the real tone service,
// with what each Beep returned and how long it took written to a log.
//
// Usage: timed_sweep LOG [STEPS [TONE_MS]]
//   STEPS: how many of the sweep's steps to make, from the first (default and at most all).
//   TONE_MS: every tone's duration instead of the sweep's, for runs under a slow memory checker
//   whose first device open alone takes longer than a short tone's deadline. LOG gets one line per
//   tone: "STEP FREQUENCY_HZ RESULT START_MS ELAPSED_MS", written as the sweep goes, START_MS
//   counted from the start of the sweep. Nothing else is written anywhere. LOG "-": no log.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "sweep.h"
#include "tone_client.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Writes the log's lines on a thread of its own, each as soon as it is added. The service counts
// the caller's time between its calls as a pause, and a write to a file now and then blocks for
// a millisecond: written between the calls, that would be heard as a gap the sweep never made.
class LogWriter {
  public:
    using Line = std::array<char, 64>;

    explicit LogWriter(std::FILE* file)
        : file_(file), thread_([this](std::stop_token stop) { Run(stop); }) {}
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
    // The thread writes what is left, then ends; the file is the caller's to close.
    ~LogWriter() = default;

    void Add(const Line& line) {
        {
            const std::lock_guard held(lock_);
            pending_.push_back(line);
        }
        added_.notify_one();
    }

  private:
    void Run(std::stop_token stop) {
        std::vector<Line> writing;
        std::unique_lock held(lock_);
        for (;;) {
            added_.wait(held, stop, [this] { return !pending_.empty(); });
            if (pending_.empty()) {
                return;  // asked to stop, and everything written
            }
            writing.swap(pending_);
            held.unlock();
            for (const Line& line : writing) {
                std::fputs(line.data(), file_);
            }
            // Written at once, so a log cut short by a fault still says how far the sweep got.
            std::fflush(file_);
            writing.clear();
            held.lock();
        }
    }

    std::FILE* file_;
    std::mutex lock_;
    std::condition_variable_any added_;
    std::vector<Line> pending_;
    std::jthread thread_;  // last: it starts once the rest is ready, and is joined first
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        return 2;
    }
    const int steps =
        argc >= 3 ? std::clamp(std::atoi(argv[2]), 0, sweep::kStepCount) : sweep::kStepCount;
    const std::uint32_t tone_ms =
        argc == 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))
                  : static_cast<std::uint32_t>(sweep::kToneDuration.count());
    const bool logged = std::string_view{argv[1]} != "-";
    const std::unique_ptr<std::FILE, FileCloser> log(logged ? std::fopen(argv[1], "w") : nullptr);
    if (logged && !log) {
        return 2;
    }
    std::optional<LogWriter> writer;
    if (log) {
        writer.emplace(log.get());
    }
    using Clock = std::chrono::steady_clock;
    const auto sweep_start = Clock::now();
    auto since = [](Clock::time_point from, Clock::time_point to) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    for (int step = 0; step < steps; ++step) {
        const auto frequency_hz = static_cast<std::uint32_t>(sweep::FrequencyHz(step));
        const auto beep_start = writer ? Clock::now() : Clock::time_point{};
        const std::int32_t result = tonebeep::Tone(frequency_hz, tone_ms);
        if (writer) {
            const auto beep_end = Clock::now();
            LogWriter::Line line{};
            std::snprintf(line.data(), line.size(), "%d %u %d %lld %lld\n", step, frequency_hz,
                          result, since(sweep_start, beep_start), since(beep_start, beep_end));
            writer->Add(line);
        }
        tonebeep::Pause(static_cast<std::uint32_t>(sweep::kPause.count()));
    }
    return 0;
}
