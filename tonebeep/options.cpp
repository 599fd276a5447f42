#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace command {
namespace {

// Every time is handed to the service as 32-bit milliseconds: up to about 49.7 days.
constexpr std::uint64_t kLongestMs = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMostRepeats = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint32_t kHighestVolumePercent = TONEBEEP_DEFAULT_VOLUME_PERCENT;
// -e takes the PC speaker's input device paths and its name, pcspkr, as well as ALSA's output
// names. Any other device path (/dev/console, /dev/tty0: the console's own speaker, which scripts
// name too) plays on the default output.
constexpr std::string_view kDevicePathStart = "/dev/";
constexpr std::size_t kLongestDevicePath = 255;
// A bad value is shown in its message up to this long, the rest cut.
constexpr std::size_t kLongestShown = 64;

// The options that shape tones, which --play does not take.
constexpr std::string_view kToneLetters = "flrdDnsc";

// The long options that have no letter of their own.
enum LongOnly : int { kVerbose = 0x100, kVolume, kPlay };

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

std::string Option(int letter) {
    switch (letter) {
        case kVolume:
            return "--volume";
        case kPlay:
            return "--play";
        default:
            return std::string{"-"} + static_cast<char>(letter);
    }
}

// What an option takes, as the error line names it.
std::string Accepted(int letter) {
    switch (letter) {
        case 'f':
            return "a frequency of " + std::to_string(kLowestFrequencyHz) + " to " +
                   std::to_string(kHighestFrequencyHz) + " Hz (decimals are rounded)";
        case 'r':
            return "a number of repeats from 1 to 4294967295";
        case 'e':
            return "an ALSA output name (such as default, hw:1 or plughw:CARD=PCH,DEV=0; no "
                   "quotes, slashes or plugins that write files or run programs), pcspkr, the PC "
                   "speaker's device path under " +
                   std::string{kInputDevices} + " (no '.' or '..' in it) or another path under " +
                   std::string{kDevicePathStart};
        case kVolume:
            return "a volume of 0 to " + std::to_string(kHighestVolumePercent) + " percent";
        case kPlay:
            return "a sound file's name";
        default:
            return "a time of 0 to 4294967295 ms";
    }
}

BadInput BadValue(int letter, std::string_view given) {
    return {Option(letter) + " takes " + Accepted(letter) + ", not '" + Shown(given) + "'"};
}

// A device path as -e takes it: printable ASCII, not too long.
bool IsDevicePath(std::string_view path) {
    if (!path.starts_with(kDevicePathStart) || path.size() > kLongestDevicePath) {
        return false;
    }
    return std::all_of(path.begin(), path.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
    });
}

}  // namespace

std::string Shown(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, kLongestShown)) {
        shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    if (text.size() > kLongestShown) {
        shown += "...";
    }
    return shown;
}

Request Parse(int argc, char* argv[]) {
    static const option kLongOptions[] = {
        {"new", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, kVerbose},
        {"debug", no_argument, nullptr, kVerbose},
        {"volume", required_argument, nullptr, kVolume},
        {"play", required_argument, nullptr, kPlay},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<Tone> tones(1);
    Settings settings;
    std::vector<std::string> sound_files;
    // The tone options given, for a --play that takes none.
    std::string tone_option;
    ::opterr = 0;  // every message is this program's own, on one line
    int letter = 0;
    while ((letter = ::getopt_long(argc, argv, ":f:l:r:d:D:nhVvsce:", kLongOptions, nullptr)) !=
           -1) {
        Tone& tone = tones.back();
        const std::string_view value = ::optarg ? ::optarg : "";
        if (letter < kVerbose &&
            kToneLetters.find(static_cast<char>(letter)) != kToneLetters.npos) {
            tone_option = Option(letter);
        }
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
            case 's':
                tone.echo = Echo::kLines;
                break;
            case 'c':
                tone.echo = Echo::kCharacters;
                break;
            case 'e':
                // The library is the judge of an output's name, a speaker's path among them,
                // and setting it opens nothing.
                if (!value.empty() && tonebeep_set_output(::optarg) == 1) {
                    settings.output = value;
                    settings.device_path.clear();
                    break;
                }
                if (IsDevicePath(value) && !value.starts_with(kInputDevices)) {
                    tonebeep_set_output(nullptr);
                    settings.output.reset();
                    settings.device_path = value;
                    break;
                }
                return BadValue('e', value);
            case kVolume:
                if (const auto percent = ParseWhole(value, 0, kHighestVolumePercent)) {
                    settings.volume_percent = static_cast<std::uint32_t>(*percent);
                    break;
                }
                return BadValue(kVolume, value);
            case kVerbose:
                settings.verbose = true;
                break;
            case kPlay:
                if (value.empty()) {
                    return BadValue(kPlay, value);
                }
                sound_files.emplace_back(value);
                break;
            case 'h':
                return ShowHelp{};
            case 'v':
            case 'V':
                return ShowVersion{};
            case ':':
                // optopt is the option's letter, or its code for a long one.
                return BadInput{Option(::optopt) + " takes " + Accepted(::optopt) +
                                ", but none was given"};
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
    // Standard input is read once: by one tone.
    if (std::count_if(tones.begin(), tones.end(),
                      [](const Tone& tone) { return tone.echo != Echo::kNone; }) > 1) {
        return BadInput{"-s and -c belong to one tone of a sequence only, not to several"};
    }
    if (!sound_files.empty() && !tone_option.empty()) {
        return BadInput{"--play plays a file, not a tone: it takes no " + tone_option};
    }
    return Run{std::move(tones), std::move(settings), std::move(sound_files)};
}

}  // namespace command
