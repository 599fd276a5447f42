// The command's options, read into plain values before anything plays: a run of tones and what
// holds for all of them, a request for the help or the version, or bad input with its message.
#pragma once

#include <tonebeep/tonebeep.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace command {

inline constexpr std::uint32_t kLowestFrequencyHz = TONEBEEP_LOWEST_FREQUENCY_HZ;
inline constexpr std::uint32_t kHighestFrequencyHz = TONEBEEP_HIGHEST_FREQUENCY_HZ;
// The PC speaker's input device paths start here (/dev/input/by-path/platform-pcspkr-event-spkr).
inline constexpr std::string_view kInputDevices = "/dev/input/";

// What standard input does to a tone: nothing, or it sounds after each line (-s) or character
// (-c), which is passed through to standard output first.
enum class Echo : std::uint8_t { kNone, kLines, kCharacters };

// One tone's options, each -n starting a new one from these defaults.
struct Tone {
    std::uint32_t frequency_hz = 440;
    std::uint32_t length_ms = 200;
    std::uint32_t repeats = 1;
    std::uint32_t delay_ms = 100;
    bool delay_after_last = false;  // -D: after every repeat; -d: only between them
    Echo echo = Echo::kNone;        // of -s and -c, the last one given counts
};

// What holds for every tone of the run.
struct Settings {
    std::optional<std::uint32_t> volume_percent;  // none: the library's default
    std::optional<std::string> output;            // none: ALSA's default output
    std::string device_path;                      // an -e that named a device path
    bool verbose = false;
};

struct Run {
    std::vector<Tone> tones;
    Settings settings;
    // --play: the sound files to play, in order, in place of the tones.
    std::vector<std::string> sound_files;
};
struct ShowHelp {};
struct ShowVersion {};
struct BadInput {
    std::string message;
};
using Request = std::variant<Run, ShowHelp, ShowVersion, BadInput>;

// Reads the command line. An -e the library takes is set as its output on the way; nothing
// else is asked of the library, and nothing plays.
Request Parse(int argc, char* argv[]);

// What was given, fit for one line on a terminal: control bytes as '?', and cut short.
std::string Shown(std::string_view text);

}  // namespace command
