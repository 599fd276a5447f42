// The environment the worker is started with: the caller's, plus the properties that make its
// stream the caller's on a sound server.
//
// Whether the worker speaks to a sound server itself or plays through ALSA's plugins for the
// servers, the stream's properties are read from the environment: libpulse (the worker's own
// stream and the pulse plugin, for PulseAudio and PipeWire's pulse server) PULSE_PROP_OVERRIDE,
// PipeWire's own plugin PIPEWIRE_PROPS. Without them a desktop lists the stream as "tonebeep" or
// "ALSA plug-in [tonebeep-worker]", not the calling program, at full volume; with them it is the
// calling program's, and an event sound (media.role), which desktops put under their system
// sounds' volume and mute. What reaches the stream, measured:
// docs/library.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tonebeep {

// Who is calling: the values of the properties.
struct CallerIdentity {
    std::string name;    // the program's name (the last part of argv[0])
    std::string binary;  // its executable's file name
    long pid = 0;
};

// The calling process, as the kernel and its arguments name it.
CallerIdentity ThisCaller();

// `value` as a quoted string in the syntax both property lists read (libpulse's proplist
// strings and PipeWire's relaxed JSON): in double quotes, a quote or backslash escaped. A byte
// that is a control character, or any byte of a name that is not valid UTF-8 (either list
// rejects the whole variable for it), becomes '?'.
std::string QuotedProperty(std::string_view value);

// The caller's environment with the worker's variables added. A caller's own setting of a key
// wins: its PULSE_PROP and PULSE_PROP_OVERRIDE are read after the service's properties (in the
// same variable, later entries replace earlier ones), a key it sets alone (PULSE_PROP_key,
// PULSE_PROP_OVERRIDE_key) is left out of them, and its PIPEWIRE_PROPS follow them.
class WorkerEnvironment {
  public:
    WorkerEnvironment(char* const* caller_environment, const CallerIdentity& caller);
    // For posix_spawn: valid while this object lives.
    [[nodiscard]] char* const* get() const noexcept { return pointers_.data(); }

  private:
    std::vector<std::string> added_;
    std::vector<char*> pointers_;
};

}  // namespace tonebeep
