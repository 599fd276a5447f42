/*
 * Builds the environment block the worker is spawned with. The caller's pid and names are gathered
 * first, then quoted one by one into two property lists, one for PulseAudio and one for PipeWire,
 * and the caller's own settings are appended to each list. The finished array points at the
 * caller's entries, minus the two variables rebuilt here, followed by the new strings. The
 * caller's entries are borrowed, not copied, so they must stay in place for as long as the array
 * is used.
 */
#include "worker_environment.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tonebeep {
namespace {

constexpr std::string_view kPulseOverride = "PULSE_PROP_OVERRIDE";
constexpr std::string_view kPulseProperties = "PULSE_PROP";
constexpr std::string_view kPipeWireProperties = "PIPEWIRE_PROPS";
// An event sound: PulseAudio's role, and PipeWire's name for it (its pulse server turns the
// one into the other).
constexpr std::string_view kPulseRole = "event";
constexpr std::string_view kPipeWireRole = "Notification";

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xe  ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        // A stray continuation byte such as 0x80 gets length 0. The bounds test has to come before
        // the loop below, which reads up to length - 1 bytes past the lead. Leads 0xc0 and 0xc1
        // could only spell ASCII in two bytes.
        if (length == 0 || i + length > text.size() || (length == 2 && lead < 0xc2)) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// The value of NAME in `environment`, if it is set there.
const char* Find(char* const* environment, std::string_view name) {
    for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        // The strict size test makes the read at name.size() valid, and the '=' test keeps
        // PULSE_PROP from matching PULSE_PROP_OVERRIDE=x. An entry with nothing after the '='
        // counts as set and yields an empty string.
        if (text.size() > name.size() && text.substr(0, name.size()) == name &&
            text[name.size()] == '=') {
            return *entry + name.size() + 1;
        }
    }
    return nullptr;
}

// PIPEWIRE_PROPS may be a JSON object or its members alone: the members, to go on from ours.
std::string_view Members(std::string_view value) {
    constexpr std::string_view kBlank = " \t\n\r";
    const auto first = value.find_first_not_of(kBlank);
    const auto last = value.find_last_not_of(kBlank);
    // A blank value has no first character to cut from: substr at npos would throw.
    if (first == std::string_view::npos) {
        return {};
    }
    // For " {a=1} " first is 1 and last is 5, which leaves "{a=1}", and the braces then come off
    // to give "a=1".
    value = value.substr(first, last - first + 1);
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

CallerIdentity ThisCaller() {
    CallerIdentity caller;
    caller.pid = static_cast<long>(::getpid());
    caller.name = program_invocation_short_name;
    std::array<char, PATH_MAX> path{};
    // readlink writes no terminator, so the view takes its length from the result. On failure the
    // binary stays empty and its property is left out later.
    if (const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
        length > 0) {
        const std::string_view exe{path.data(), static_cast<std::size_t>(length)};
        // With no slash, npos + 1 wraps to 0 and the whole text is kept.
        caller.binary = exe.substr(exe.rfind('/') + 1);
    }
    if (caller.name.empty()) {
        caller.name = caller.binary;
    }
    return caller;
}

std::string QuotedProperty(std::string_view value) {
    // Judged once for the whole value: a single malformed sequence turns every byte from 0x80 up
    // into '?', well-formed characters included.
    const bool utf8 = IsValidUtf8(value);
    std::string quoted = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
            quoted += '?';
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

WorkerEnvironment::WorkerEnvironment(char* const* caller_environment,
                                     const CallerIdentity& caller) {
    struct Property {
        std::string_view key;
        std::string value;
    };
    const std::string pid = std::to_string(caller.pid);
    const Property common[] = {
        {"application.name", caller.name},
        {"application.process.id", pid},
        {"application.process.binary", caller.binary},
    };
    // PULSE_PROP merges under what the client has already set (the worker and the pulse plugin each
    // name it themselves) and only the override replaces it: the service's properties go there,
    // before whatever the caller asked for in either variable.
    std::string pulse;
    std::string pipewire;
    const auto add = [](std::string& list, std::string_view key, std::string_view value) {
        if (!list.empty()) {
            list += ' ';
        }
        list.append(key).append("=").append(QuotedProperty(value));
    };
    const auto set_alone = [caller_environment](std::string_view key) {
        for (const std::string_view prefix : {"PULSE_PROP_", "PULSE_PROP_OVERRIDE_"}) {
            std::string name{prefix};
            name.append(key);
            if (Find(caller_environment, name) != nullptr) {
                return true;
            }
        }
        return false;
    };
    // The single-key variables belong to PulseAudio, so they suppress a key in its list only;
    // PipeWire's list still gets it.
    for (const auto& property : common) {
        if (!property.value.empty() && !set_alone(property.key)) {
            add(pulse, property.key, property.value);
        }
        if (!property.value.empty()) {
            add(pipewire, property.key, property.value);
        }
    }
    if (!set_alone("media.role")) {
        add(pulse, "media.role", kPulseRole);
    }
    add(pipewire, "media.role", kPipeWireRole);
    // The override comes last so that, for a key in both, the caller's override beats its plain
    // setting. Both are appended unquoted, being lists already.
    for (const std::string_view callers : {kPulseProperties, kPulseOverride}) {
        if (const char* value = Find(caller_environment, callers); value != nullptr) {
            pulse.append(" ").append(value);
        }
    }
    if (const char* value = Find(caller_environment, kPipeWireProperties); value != nullptr) {
        pipewire.append(" ").append(Members(value));
    }
    // Both strings must be in the vector before any pointer to them is taken: a later push_back
    // could reallocate and move short strings' characters.
    added_.push_back(std::string{kPulseOverride} + "=" + pulse);
    added_.push_back(std::string{kPipeWireProperties} + "=" + pipewire);

    for (char* const* entry = caller_environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        const auto replaced = [&text](std::string_view name) {
            return text.size() > name.size() && text.substr(0, name.size()) == name &&
                   text[name.size()] == '=';
        };
        // The old values are already merged above; keeping these entries would leave two of the
        // same name, and getenv commonly finds the first.
        if (!replaced(kPulseOverride) && !replaced(kPipeWireProperties)) {
            pointers_.push_back(*entry);
        }
    }
    for (std::string& entry : added_) {
        pointers_.push_back(entry.data());
    }
    // posix_spawn finds the end of the array by this null. A null caller environment still gives a
    // valid array of the two new entries.
    pointers_.push_back(nullptr);
}

}  // namespace tonebeep
