#include "output_choice.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "alsa_output.h"
#include "pulse_output.h"
#include "stream_timing.h"

namespace tonebeep {

namespace {

bool IsServerType(const char* type) {
    return type != nullptr &&
           (std::string_view{type} == "pulse" || std::string_view{type} == "pipewire");
}

// The type of a definition as ALSA expands it (its arguments, functions and hooks): a few
// milliseconds of the worker's start, so only for what the plain lookup cannot tell.
bool ExpandsToServer(const char* name) {
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", name, &definition) < 0) {
        return false;
    }
    snd_config_t* type = nullptr;
    const char* value = nullptr;
    const bool server = snd_config_search(definition, "type", &type) >= 0 &&
                        snd_config_get_string(type, &value) >= 0 && IsServerType(value);
    snd_config_delete(definition);
    return server;
}

}  // namespace

bool AlsaDefaultIsServer() noexcept {
    if (snd_config_update() < 0) {
        return false;
    }
    // pcm.default as the configuration has it: a definition, or the name of another PCM's
    // (alsa.conf's own names the card's), followed a few steps.
    constexpr int kMostAliases = 8;
    const char* name = "default";
    std::array<char, 256> key{};
    for (int step = 0; step < kMostAliases; ++step) {
        snd_config_t* node = nullptr;
        const int length = std::snprintf(key.data(), key.size(), "pcm.%s", name);
        if (length < 0 || static_cast<std::size_t>(length) >= key.size() ||
            snd_config_search(snd_config, key.data(), &node) < 0) {
            return false;  // a name that is no PCM of the configuration's: the card's default
        }
        const char* alias = nullptr;
        if (snd_config_get_type(node) == SND_CONFIG_TYPE_STRING) {
            if (snd_config_get_string(node, &alias) < 0 || alias == nullptr) {
                return false;
            }
            name = alias;
            continue;
        }
        snd_config_t* type = nullptr;
        const char* value = nullptr;
        if (snd_config_search(node, "type", &type) >= 0 &&
            snd_config_get_string(type, &value) >= 0) {
            return IsServerType(value);
        }
        return ExpandsToServer(name);
    }
    return false;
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
    // No server answers the protocol (PipeWire without its pulse server, a server gone): ALSA's
    // plugin may still reach one, and says why not if it cannot.
    used = OutputUsed::kAlsaNoServer;
    return on_alsa(AlsaOutput::kDefaultDevice);
}

}  // namespace tonebeep
