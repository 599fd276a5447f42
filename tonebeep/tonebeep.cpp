// tonebeep: plays tones from the command line, for shell scripts. Options take the forms that
// scripts written for the PC-speaker utility use; the tones play on ALSA's default output
// through libtonebeep, so a sequence keeps its intervals to the frame.
//
// Everything is read and checked before the first tone plays: bad input is two lines on stderr
// (what is wrong, and a pointer to --help), exit status 2 and no sound. A tone that cannot play
// ends the run with one line on stderr saying why, and exit status 1. Otherwise the exit status
// is 0, once the last tone has been heard.
#include <getopt.h>

#include <tonebeep/tonebeep.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_version.h"

namespace {

constexpr std::string_view kName = "tonebeep";

constexpr std::uint32_t kLowestFrequencyHz = TONEBEEP_LOWEST_FREQUENCY_HZ;
constexpr std::uint32_t kHighestFrequencyHz = TONEBEEP_HIGHEST_FREQUENCY_HZ;
// Every time is handed to the service as 32-bit milliseconds: up to about 49.7 days.
constexpr std::uint64_t kLongestMs = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMostRepeats = std::numeric_limits<std::uint32_t>::max();

// One tone's options, each -n starting a new one from these defaults.
struct Tone {
    std::uint32_t frequency_hz = 440;
    std::uint32_t length_ms = 200;
    std::uint32_t repeats = 1;
    std::uint32_t delay_ms = 100;
    bool delay_after_last = false;  // -D: after every repeat; -d: only between them
};

struct ShowHelp {};
struct ShowVersion {};
struct BadInput {
    std::string message;
};
using Request = std::variant<std::vector<Tone>, ShowHelp, ShowVersion, BadInput>;

// A whole number of digits only (no sign, no blanks), at most `most`.
std::optional<std::uint64_t> ParseWhole(std::string_view text, std::uint64_t least,
                                        std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) ||
        error != std::errc{} || end != text.data() + text.size() || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// Hertz as digits with an optional decimal part (523.25), rounded to the nearest whole hertz.
std::optional<std::uint32_t> ParseFrequency(std::string_view text) {
    const auto point = text.find('.');
    const auto whole = text.substr(0, point);
    const auto fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    const auto all_digits = [](std::string_view part) {
        for (const char c : part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    };
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    if (!all_digits(whole) || !all_digits(fraction)) {
        return std::nullopt;
    }
    double hz = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), hz, std::chars_format::fixed);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    const double rounded = std::round(hz);
    if (rounded < kLowestFrequencyHz || rounded > kHighestFrequencyHz) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(rounded);
}

// What was given, fit for one line on a terminal.
std::string Shown(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return shown;
}

std::string Option(char letter) {
    return std::string{"-"} + letter;
}

// What an option takes, as the error line names it.
std::string Accepted(char letter) {
    switch (letter) {
        case 'f':
            return "a frequency of " + std::to_string(kLowestFrequencyHz) + " to " +
                   std::to_string(kHighestFrequencyHz) + " Hz (decimals are rounded)";
        case 'r':
            return "a number of repeats from 1 to 4294967295";
        default:
            return "a time of 0 to 4294967295 ms";
    }
}

BadInput BadValue(char letter, std::string_view given) {
    return {Option(letter) + " takes " + Accepted(letter) + ", not '" + Shown(given) + "'"};
}

Request Parse(int argc, char* argv[]) {
    static const option kLongOptions[] = {
        {"new", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<Tone> tones(1);
    ::opterr = 0;  // every message is this program's own, on one line
    int letter = 0;
    while ((letter = ::getopt_long(argc, argv, ":f:l:r:d:D:nhV", kLongOptions, nullptr)) != -1) {
        Tone& tone = tones.back();
        const std::string_view value = ::optarg ? ::optarg : "";
        switch (letter) {
            case 'f':
                if (const auto hz = ParseFrequency(value)) {
                    tone.frequency_hz = *hz;
                    break;
                }
                return BadValue('f', value);
            case 'r':
                if (const auto count = ParseWhole(value, 1, kMostRepeats)) {
                    tone.repeats = static_cast<std::uint32_t>(*count);
                    break;
                }
                return BadValue('r', value);
            case 'l':
            case 'd':
            case 'D':
                if (const auto ms = ParseWhole(value, 0, kLongestMs)) {
                    const auto time = static_cast<std::uint32_t>(*ms);
                    if (letter == 'l') {
                        tone.length_ms = time;
                    } else {
                        tone.delay_ms = time;
                        tone.delay_after_last = letter == 'D';
                    }
                    break;
                }
                return BadValue(static_cast<char>(letter), value);
            case 'n':
                tones.emplace_back();
                break;
            case 'h':
                return ShowHelp{};
            case 'V':
                return ShowVersion{};
            case ':':
                return BadInput{Option(static_cast<char>(::optopt)) + " takes " +
                                Accepted(static_cast<char>(::optopt)) + ", but none was given"};
            default:
                // optopt is the letter of an unknown short option, or 0 for a long one, whose
                // whole word is the argument just read; --help=X and the like have the letter
                // of an option that takes no value.
                if (::optopt == 0 || std::string_view{argv[::optind - 1]}.starts_with("--")) {
                    const std::string_view word = argv[::optind - 1];
                    return BadInput{::optopt == 0
                                        ? "unknown option '" + Shown(word) + "'"
                                        : "option '" + Shown(word.substr(0, word.find('='))) +
                                              "' takes no value"};
                }
                return BadInput{"unknown option '" + Shown(Option(static_cast<char>(::optopt))) +
                                "'"};
        }
    }
    if (::optind < argc) {
        return BadInput{"unexpected argument '" + Shown(argv[::optind]) +
                        "' (every value follows its option)"};
    }
    return tones;
}

constexpr std::string_view kHelp =
    R"(Usage: tonebeep [-f HZ] [-l MS] [-r N] [-d MS | -D MS] [-n ...]
Play tones on ALSA's default output (PipeWire, PulseAudio or the sound card).

  -f HZ          frequency, 37 to 32767 Hz, decimals rounded (default 440)
  -l MS          length of the tone in milliseconds (default 200)
  -r N           play the tone N times, at least 1 (default 1)
  -d MS          pause between repeats, not after the last (default 100)
  -D MS          pause after every repeat, the last included
  -n, --new      start the next tone; its options start again from the defaults
  -h, --help     show this help and exit
  -V, --version  show the version and exit

Times are 0 to 4294967295 ms. Of -d and -D, the last one given counts.
Example: tonebeep -f 523.25 -l 150 -n -f 659.25 -l 150 -n -f 784 -l 300

Exit status: 0 once the last tone has been heard, 1 if a tone could not play,
2 for bad input (nothing is played then).
)";

std::string LibraryVersion() {
    const std::uint32_t version = tonebeep_version();
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

int Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int Play(const std::vector<Tone>& tones) {
    for (const Tone& tone : tones) {
        for (std::uint32_t played = 1; played <= tone.repeats; ++played) {
            if (tonebeep_tone(tone.frequency_hz, tone.length_ms) == 0) {
                // The library's message is one line, its control bytes shown as '?'.
                std::fprintf(stderr, "%.*s: cannot play a tone on ALSA's default output: %s\n",
                             static_cast<int>(kName.size()), kName.data(),
                             tonebeep_last_error_message());
                return 1;
            }
            if (tone.delay_after_last || played < tone.repeats) {
                tonebeep_pause(tone.delay_ms);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const Request request = Parse(argc, argv);
    if (const auto* bad = std::get_if<BadInput>(&request)) {
        std::fprintf(stderr, "%.*s: %s\nTry '%.*s --help' for more information.\n",
                     static_cast<int>(kName.size()), kName.data(), bad->message.c_str(),
                     static_cast<int>(kName.size()), kName.data());
        return 2;
    }
    if (std::holds_alternative<ShowHelp>(request)) {
        return Print(kHelp);
    }
    if (std::holds_alternative<ShowVersion>(request)) {
        return Print(std::string{kName} + " " + std::string{kCommandVersion} + " (libtonebeep " +
                     LibraryVersion() + ")\n");
    }
    return Play(std::get<std::vector<Tone>>(request));
}
