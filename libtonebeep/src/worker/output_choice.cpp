#include "output_choice.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <string_view>

#include "alsa_output.h"
#include "pulse_output.h"
#include "stream_timing.h"

namespace tonebeep {

namespace {

// Whether `definition` sets `key` to a value other than the plugin's own default (`standard`, or
// none): a sink, node or server of the user's choosing, which libpulse's default would miss.
bool ChoosesOwn(snd_config_t* definition, const char* key, std::string_view standard) noexcept {
    snd_config_t* node = nullptr;
    if (snd_config_search(definition, key, &node) < 0) {
        return false;
    }
    const char* value = nullptr;
    if (snd_config_get_string(node, &value) < 0) {
        return true;  // not a name: left to the plugin, which judges it for every ALSA program
    }
    return value != nullptr && value[0] != '\0' && std::string_view{value} != standard;
}

}  // namespace

bool AlsaDefaultIsServer() noexcept {
    if (snd_config_update() < 0) {
        return false;
    }
    // Follows string aliases and evaluates functions as opening the PCM would.
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", "default", &definition) < 0) {
        return false;
    }
    snd_config_t* type = nullptr;
    const char* name = nullptr;
    const std::string_view kind = snd_config_search(definition, "type", &type) >= 0 &&
                                          snd_config_get_string(type, &name) >= 0 && name != nullptr
                                      ? std::string_view{name}
                                      : std::string_view{};
    // The plugin as a desktop installs it reaches the server's default sink, as libpulse does;
    // one that names its own sink or server is the user's choice, which only the plugin keeps.
    const bool server = (kind == "pulse" && !ChoosesOwn(definition, "device", {}) &&
                         !ChoosesOwn(definition, "server", {})) ||
                        (kind == "pipewire" && !ChoosesOwn(definition, "playback_node", "-1") &&
                         !ChoosesOwn(definition, "server", "pipewire-0"));
    snd_config_delete(definition);
    return server;
}

std::unique_ptr<ToneStream> OpenOutput(const char* output, std::chrono::microseconds lead,
                                       int hangup_fd, OutputUsed& used, int& error) noexcept {
    const auto on_alsa = [&](const char* device) {
        auto stream = ToneStream::On(
            AlsaOutput::Open(device, kStreamBufferTime, AlsaOutput::kPeriodTime, error), lead);
        return stream;
    };
    if (output[0] != '\0') {
        used = OutputUsed::kAlsaNamed;
        return on_alsa(output);
    }
    if (!AlsaDefaultIsServer()) {
        used = OutputUsed::kAlsaDefault;
        return on_alsa(AlsaOutput::kDefaultDevice);
    }
    if (auto stream = ToneStream::On(PulseOutput::Open(hangup_fd, error), lead)) {
        used = OutputUsed::kServer;
        return stream;
    }
    if (error != -ECONNREFUSED) {
        // A server answered and refused the connection or the stream (a caller's properties it
        // will not take, its access rules): the tone fails there. ALSA's pulse plugin would meet
        // the same server with the same properties, and on a connection the server ends its
        // loop's thread spins without end (libpulse 16), holding the worker past the tone.
        used = OutputUsed::kServer;
        return nullptr;
    }
    // No server answers the protocol (PipeWire without its pulse server, a server gone): ALSA's
    // plugin may still reach one, and says why not if it cannot.
    used = OutputUsed::kAlsaNoServer;
    return on_alsa(AlsaOutput::kDefaultDevice);
}

}  // namespace tonebeep
