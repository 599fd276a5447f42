// What service_host's cases share: the program's clock, the device's rate, the log of what the
// capture must show, and the run of one case in a child process of its own.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace service_host {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using DoubleMs = std::chrono::duration<double, std::milli>;

constexpr int kRateHz = 48000;

// What the child logs and the judge checks.
class Expectations {
  public:
    explicit Expectations(std::string path) : path_(std::move(path)) {}
    void Tone(double least_ms) { lines_ << "tone " << least_ms << '\n'; }
    void Spacing(int first, double ms) { lines_ << "spacing " << first << ' ' << ms << '\n'; }
    // Where a tone begins in the stream, from its first frame.
    void Onset(int tone, double ms) { lines_ << "onset " << tone << ' ' << ms << '\n'; }
    // Failures the program sees itself, reported through its exit status.
    void Check(bool held, const std::string& what);
    [[nodiscard]] int Written() const;

  private:
    std::string path_;
    std::ostringstream lines_;
    bool failed_ = false;
};

double MsSince(Clock::time_point from);

// The folder a case runs in, and the ALSA configuration a child of the case's program takes to
// capture into a file of its own there.
struct CaseFolder {
    std::string path;
    std::string child_config;
};

// Where a case runs: anywhere, or only where the build's programs are the machine's own (not
// under an emulator).
enum class Where { kAnywhere, kOnBuildMachine };

// A row of a case table: the mode that names it, where it runs, and the case.
struct HostCase {
    std::string_view name;
    Where where;
    int (*run)(Expectations&, const CaseFolder&);
};

// A case that needs no more than its log.
template <int (*kCase)(Expectations&)>
int LogOnly(Expectations& e, const CaseFolder&) {
    return kCase(e);
}

// Makes a folder, runs the case in a child process whose ALSA default output is the null output
// behind the file plugin, capturing into the folder, and judges the capture against what the
// child logged; then removes the folder. 0 when everything held.
int RunCase(const HostCase& host_case);

}  // namespace service_host
