// tonebeep: plays tones from the command line, for shell scripts. Options take the forms that
// scripts written for the PC-speaker utility use; the tones play on ALSA's default output (or the
// one -e names) through libtonebeep, so a sequence keeps its intervals to the frame. With -s or
// -c one tone of the sequence sounds after each line or character of standard input, which is
// passed through to standard output as it comes.
//
// Everything is read and checked before the first tone plays: bad input is two lines on stderr
// (what is wrong, and a pointer to --help), exit status 2 and no sound. A tone that cannot play
// gets one line on stderr saying why, and no tone sounds after it, but standard input is still
// passed through to its end: a pipe's writer never loses a line, nor is it killed, for want of
// sound. The exit status is then 1; otherwise 0, once the last tone has been heard.
#include <getopt.h>
#include <unistd.h>

#include <tonebeep/tonebeep.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

constexpr std::uint32_t kHighestVolumePercent = TONEBEEP_DEFAULT_VOLUME_PERCENT;
// -e takes the PC speaker's input device paths (/dev/input/by-path/platform-pcspkr-event-spkr)
// and its name, pcspkr, as well as ALSA's output names. Any other device path (/dev/console,
// /dev/tty0: the console's own speaker, which scripts name too) plays on the default output.
constexpr std::string_view kDevicePathStart = "/dev/";
constexpr std::string_view kInputDevices = "/dev/input/";
constexpr std::size_t kLongestDevicePath = 255;
// A bad value is shown in its message up to this long, the rest cut.
constexpr std::size_t kLongestShown = 64;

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
};
struct ShowHelp {};
struct ShowVersion {};
struct BadInput {
    std::string message;
};
using Request = std::variant<Run, ShowHelp, ShowVersion, BadInput>;

// The long options that have no letter of their own.
enum LongOnly : int { kVerbose = 0x100, kVolume };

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

// What was given, fit for one line on a terminal: control bytes as '?', and cut short.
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

std::string Option(int letter) {
    return letter == kVolume ? "--volume" : std::string{"-"} + static_cast<char>(letter);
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

Request Parse(int argc, char* argv[]) {
    static const option kLongOptions[] = {
        {"new", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, kVerbose},
        {"debug", no_argument, nullptr, kVerbose},
        {"volume", required_argument, nullptr, kVolume},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<Tone> tones(1);
    Settings settings;
    ::opterr = 0;  // every message is this program's own, on one line
    int letter = 0;
    while ((letter = ::getopt_long(argc, argv, ":f:l:r:d:D:nhVvsce:", kLongOptions, nullptr)) !=
           -1) {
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
    return Run{std::move(tones), std::move(settings)};
}

constexpr std::string_view kHelp =
    R"(Usage: tonebeep [-f HZ] [-l MS] [-r N] [-d MS | -D MS] [-s | -c] [-n ...]
                [-e DEVICE] [--volume PERCENT] [--verbose]
Play tones on the default output (PipeWire, PulseAudio or the sound card, and
the PC speaker where none opens) or on the one -e names.

  -f HZ          frequency, 37 to 32767 Hz, decimals rounded (default 440)
  -l MS          length of the tone in milliseconds (default 200)
  -r N           play the tone N times, at least 1 (default 1)
  -d MS          pause between repeats, not after the last (default 100)
  -D MS          pause after every repeat, the last included
  -s             pass standard input through to standard output, and play the
                 tone after each line, until the input ends
  -c             the same after each character (newlines included)
  -n, --new      start the next tone; its options start again from the defaults
  -e DEVICE      play on this ALSA output: hw:1, plughw:CARD=Headphones,DEV=0,
                 default, a name of your ALSA configuration; a name only selects
                 (no quotes, braces, slashes, nor the file, tee, shm, ladspa,
                 hooks or meter plugins); or on the PC speaker: pcspkr, or its
                 device, /dev/input/by-path/platform-pcspkr-event-spkr (a square
                 wave at one level); another path under /dev plays on the default
  --volume PERCENT
                 level of every tone, 0 to 100 (default 100, the usual level)
  --verbose, --debug
                 say on standard error what is played, and why a tone failed
  -h, --help     show this help and exit
  -v, -V, --version
                 show the version and exit

Times are 0 to 4294967295 ms. Of -d and -D, and of -s and -c, the last one
given counts; only one tone of a sequence may take -s or -c.
Examples: tonebeep -f 523.25 -l 150 -n -f 659.25 -l 150 -n -f 784 -l 300
          make 2>&1 | tonebeep -s -f 1000 -l 20

Exit status: 0 once the last tone has been heard (with -s or -c, once the
input has ended), 1 if a tone could not play (no tone sounds after it, but
-s and -c still pass all of the input through), 2 for bad input (nothing is
played then).
)";

std::string LibraryVersion() {
    const std::uint32_t version = tonebeep_version();
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

int Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return 0;
    }
    std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                 static_cast<int>(kName.size()), kName.data(), std::strerror(errno));
    return 1;
}

// The lines that --verbose adds, on standard error.
template <typename... Values>
void Say(const Settings& settings, const char* format, Values... values) {
    if (settings.verbose) {
        std::fprintf(stderr, "%.*s: ", static_cast<int>(kName.size()), kName.data());
        std::fprintf(stderr, format, values...);
        std::fputc('\n', stderr);
    }
}

// The output as the messages name it.
std::string OutputShown(const Settings& settings) {
    if (!settings.output) {
        return "ALSA's default output";
    }
    if (*settings.output == "pcspkr" || settings.output->starts_with(kInputDevices)) {
        return "the PC speaker '" + *settings.output + "'";
    }
    return "ALSA's output '" + *settings.output + "'";
}

// Plays the run's tones until one fails, which is said once; no tone is asked for after that.
class Player {
  public:
    explicit Player(const Settings& settings) : settings_(settings) {}

    // A tone with its repeats and delays, unless one has failed before.
    void Play(const Tone& tone);
    [[nodiscard]] bool failed() const { return failed_; }

  private:
    const Settings& settings_;
    bool failed_ = false;
    // The output last said in --verbose: it is said again only when it changes.
    std::string output_said_;
};

void Player::Play(const Tone& tone) {
    const Settings& settings = settings_;
    for (std::uint32_t played = 1; played <= tone.repeats && !failed_; ++played) {
        Say(settings, "playing %u Hz for %u ms (repeat %u of %u)", tone.frequency_hz,
            tone.length_ms, played, tone.repeats);
        const bool played_tone = tonebeep_tone(tone.frequency_hz, tone.length_ms) != 0;
        if (const std::string output = tonebeep_last_output();
            !output.empty() && output != output_said_) {
            Say(settings, "the output: %s", output.c_str());
            output_said_ = output;
        }
        if (!played_tone) {
            const std::int32_t code = tonebeep_last_error();
            Say(settings, "the tone failed with the library's error %d (%s)", code,
                tonebeep_strerror(code));
            // The library's message is one line, its control bytes shown as '?'.
            std::fprintf(stderr, "%.*s: cannot play a tone on %s: %s\n",
                         static_cast<int>(kName.size()), kName.data(),
                         OutputShown(settings).c_str(), tonebeep_last_error_message());
            failed_ = true;
            return;
        }
        if (tone.delay_after_last || played < tone.repeats) {
            Say(settings, "pausing %u ms", tone.delay_ms);
            tonebeep_pause(tone.delay_ms);
        }
    }
}

// Writes all of `text` to standard output at once, with no buffer between.
bool PassOn(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                         static_cast<int>(kName.size()), kName.data(), std::strerror(errno));
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// How many bytes a UTF-8 character that starts with `byte` has; 1 for a byte that starts none.
std::size_t CharacterLength(unsigned char byte) {
    if (byte >= 0xc2 && byte <= 0xdf) {
        return 2;
    }
    if (byte >= 0xe0 && byte <= 0xef) {
        return 3;
    }
    if (byte >= 0xf0 && byte <= 0xf4) {
        return 4;
    }
    return 1;
}

// -s and -c: standard input goes to standard output as it comes, unchanged; the tone plays after
// each line (its newline passed on first) or each character. A last line without a newline
// counts, as does a character cut short (UTF-8). A failed tone stops the tones, never the copy.
// False when standard input could not be read or standard output written.
bool EchoInput(const Tone& tone, const Settings& settings, Player& player) {
    Say(settings, "reading standard input: the tone after each %s",
        tone.echo == Echo::kLines ? "line" : "character");
    std::array<char, 4096> buffer{};
    // What has been passed on of the line or character the next tone is for.
    std::size_t pending = 0;
    std::size_t character_left = 0;  // bytes still to come of a UTF-8 character
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "%.*s: cannot read standard input: %s\n",
                         static_cast<int>(kName.size()), kName.data(), std::strerror(errno));
            return false;
        }
        if (got == 0) {
            if (pending > 0) {
                player.Play(tone);
            }
            return true;
        }
        std::string_view chunk{buffer.data(), static_cast<std::size_t>(got)};
        while (!chunk.empty()) {
            // The bytes up to where the next tone is due, or the whole chunk.
            std::size_t upto = chunk.size();
            bool due = false;
            if (tone.echo == Echo::kLines) {
                if (const auto newline = chunk.find('\n'); newline != std::string_view::npos) {
                    upto = newline + 1;
                    due = true;
                }
            } else {
                const auto byte = static_cast<unsigned char>(chunk.front());
                if (character_left > 0 && (byte & 0xc0) == 0x80) {
                    --character_left;  // the character goes on
                    upto = 1;
                    due = character_left == 0;
                } else if (character_left > 0) {
                    // A character cut short: its tone first, then this byte afresh.
                    character_left = 0;
                    pending = 0;
                    player.Play(tone);
                    continue;
                } else {
                    character_left = CharacterLength(byte) - 1;
                    upto = 1;
                    due = character_left == 0;
                }
            }
            if (!PassOn(chunk.substr(0, upto))) {
                return false;
            }
            pending += upto;
            chunk.remove_prefix(upto);
            if (due) {
                pending = 0;
                player.Play(tone);
            }
        }
    }
}

int Play(const Run& run) {
    const Settings& settings = run.settings;
    if (!settings.device_path.empty()) {
        Say(settings, "-e %s is not the PC speaker's device: playing on ALSA's default output",
            Shown(settings.device_path).c_str());
    }
    if (settings.output) {
        Say(settings, "playing on %s", OutputShown(settings).c_str());
    }
    if (settings.volume_percent) {
        Say(settings, "volume %u%%", *settings.volume_percent);
        tonebeep_set_volume(*settings.volume_percent);
    }
    Player player(settings);
    for (const Tone& tone : run.tones) {
        if (tone.echo == Echo::kNone) {
            player.Play(tone);
        } else if (!EchoInput(tone, settings, player)) {
            return 1;
        }
    }
    return player.failed() ? 1 : 0;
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
    return Play(std::get<Run>(request));
}
