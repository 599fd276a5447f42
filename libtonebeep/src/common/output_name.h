// The rule for an output's name, as the library takes it from its caller and the worker takes it
// from its socket (the worker trusts nothing it is sent).
//
// ALSA reads a PCM name as NAME or NAME:ARGS, and within ARGS it takes quoted strings and whole
// configuration blocks; some of its plugins, given a name's arguments, write files (file, tee),
// pipe the sound into a shell command (file:'|command'), talk to another server's socket (shm)
// or load code (ladspa, hooks, meter). A caller's name must only ever select an output, so it is
// held to the plain forms that select one:
//
//     name  = ident [ ":" arg *( "," arg ) ]
//     arg   = value | ident "=" value
//     ident = ( letter | "_" ) *( letter | digit | "_" | "-" )
//     value = 1*( letter | digit | "_" | "-" | "." | ":" )
//
// so hw:1, hw:0,0, plughw:CARD=PCH,DEV=0, dmix:CARD=1 and bluealsa:DEV=00:11:22:33:44:55 pass,
// and quotes, braces, blanks, slashes, pipes and '$' never do. No word of a name (its ident, a
// key, a value or a part of a value between '.' and ':') may be one of the plugins above, so
// that plug:file and plug:SLAVE=tee are refused too. Names the user's own ALSA configuration
// defines pass like ALSA's: that file is the user's own choice.
//
// The PC speaker is an output too: by the name "pcspkr", or by the path of its input device
// under /dev/input/ (/dev/input/by-path/platform-pcspkr-event-spkr, /dev/input/event5). A path
// is held to plain words between single slashes, no "." or ".." among them, so that it stays
// under /dev/input/ as written; where its links lead, and whether that is a speaker, is checked
// when it is opened (pc_speaker.h).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <tonebeep/tonebeep.h>

namespace tonebeep {

// The room for an output's name in a request, its terminating NUL included.
inline constexpr std::size_t kOutputNameSize = TONEBEEP_LONGEST_OUTPUT_NAME + 1;

// ALSA's plugins that write files, run programs, reach another server's socket or load code.
inline constexpr std::array<std::string_view, 6> kRefusedPlugins = {
    "file", "tee", "shm", "ladspa", "hooks", "meter",
};

namespace output_name_detail {

constexpr bool IsLetter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr bool IsIdentChar(char c) noexcept {
    return IsLetter(c) || IsDigit(c) || c == '_' || c == '-';
}
constexpr bool IsValueChar(char c) noexcept {
    return IsIdentChar(c) || c == '.' || c == ':';
}

constexpr bool IsRefused(std::string_view word) noexcept {
    for (const std::string_view plugin : kRefusedPlugins) {
        if (word == plugin) {
            return true;
        }
    }
    return false;
}

constexpr bool IsIdent(std::string_view word) noexcept {
    if (word.empty() || !(IsLetter(word.front()) || word.front() == '_')) {
        return false;
    }
    for (const char c : word) {
        if (!IsIdentChar(c)) {
            return false;
        }
    }
    return !IsRefused(word);
}

constexpr bool IsValue(std::string_view value) noexcept {
    if (value.empty()) {
        return false;
    }
    std::size_t part_start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == '.' || value[i] == ':') {
            if (IsRefused(value.substr(part_start, i - part_start))) {
                return false;
            }
            part_start = i + 1;
        } else if (!IsValueChar(value[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool IsArgument(std::string_view argument) noexcept {
    if (const auto equals = argument.find('='); equals != std::string_view::npos) {
        return IsIdent(argument.substr(0, equals)) && IsValue(argument.substr(equals + 1));
    }
    return IsValue(argument);
}

}  // namespace output_name_detail

// The name that selects the PC speaker, wherever its device is.
inline constexpr std::string_view kSpeakerName = "pcspkr";
// Where the input devices are, which a path of the speaker's names.
inline constexpr std::string_view kInputDevices = "/dev/input/";

// True for a path under /dev/input/ of the form above, at most TONEBEEP_LONGEST_OUTPUT_NAME bytes.
constexpr bool IsSpeakerPath(std::string_view name) noexcept {
    using namespace output_name_detail;
    if (name.size() > TONEBEEP_LONGEST_OUTPUT_NAME || !name.starts_with(kInputDevices)) {
        return false;
    }
    std::string_view rest = name.substr(kInputDevices.size());
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view word = rest.substr(0, slash);
        if (word.empty() || word == "." || word == "..") {
            return false;
        }
        for (const char c : word) {
            if (!IsValueChar(c) && c != '+') {
                return false;
            }
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

// Whether a name selects the PC speaker: its name, or a path of its device.
constexpr bool IsSpeakerOutput(std::string_view name) noexcept {
    return name == kSpeakerName || IsSpeakerPath(name);
}

// True for a name of the form above, at most TONEBEEP_LONGEST_OUTPUT_NAME bytes; "" is ALSA's
// default and passes too. Whether the name names an output is known only when it is opened.
constexpr bool IsOutputName(std::string_view name) noexcept {
    using namespace output_name_detail;
    if (name.empty()) {
        return true;
    }
    if (name.size() > TONEBEEP_LONGEST_OUTPUT_NAME) {
        return false;
    }
    if (IsSpeakerPath(name)) {
        return true;
    }
    const auto colon = name.find(':');
    if (!IsIdent(name.substr(0, colon))) {
        return false;
    }
    if (colon == std::string_view::npos) {
        return true;
    }
    std::string_view arguments = name.substr(colon + 1);
    for (;;) {
        const auto comma = arguments.find(',');
        if (!IsArgument(arguments.substr(0, comma))) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        arguments.remove_prefix(comma + 1);
    }
}

}  // namespace tonebeep
