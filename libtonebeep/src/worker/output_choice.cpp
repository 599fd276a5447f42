#include "output_choice.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <string_view>

#include "alsa_output.h"
#include "pulse_output.h"
#include "stream_timing.h"

namespace tonebeep {

bool AlsaDefaultIsServer() noexcept {
    if (snd_config_update() < 0) {
        return false;
    }
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", "default", &definition) < 0) {
        return false;
    }
    snd_config_t* type = nullptr;
    const char* name = nullptr;
    const bool server = snd_config_search(definition, "type", &type) >= 0 &&
                        snd_config_get_string(type, &name) >= 0 &&
                        (std::string_view{name} == "pulse" || std::string_view{name} == "pipewire");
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
    // No server answers the protocol (PipeWire without its pulse server, a server gone): ALSA's
    // plugin may still reach one, and says why not if it cannot.
    used = OutputUsed::kAlsaNoServer;
    return on_alsa(AlsaOutput::kDefaultDevice);
}

}  // namespace tonebeep
