#include "output_choice.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "alsa_output.h"
#include "output_name.h"
#include "pc_speaker.h"
#include "pulse_output.h"
#include "speaker_player.h"
#include "stream_timing.h"
#include "tone_stream.h"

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

// A definition of the server's plugin that reaches the server's default sink, as a desktop
// installs it; one that names its own sink or server is the user's choice, which only the
// plugin keeps.
bool ReachesServersDefault(snd_config_t* definition) noexcept {
    snd_config_t* type = nullptr;
    const char* name = nullptr;
    const std::string_view kind = snd_config_search(definition, "type", &type) >= 0 &&
                                          snd_config_get_string(type, &name) >= 0 && name != nullptr
                                      ? std::string_view{name}
                                      : std::string_view{};
    return (kind == "pulse" && !ChoosesOwn(definition, "device", {}) &&
            !ChoosesOwn(definition, "server", {})) ||
           (kind == "pipewire" && !ChoosesOwn(definition, "playback_node", "-1") &&
            !ChoosesOwn(definition, "server", "pipewire-0"));
}

// The definition as opening the PCM would expand it (its arguments, functions and hooks): a few
// milliseconds of the worker's start, so only for what the plain lookup cannot tell.
bool ExpandsToServer(const char* name) noexcept {
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", name, &definition) < 0) {
        return false;
    }
    const bool server = ReachesServersDefault(definition);
    snd_config_delete(definition);
    return server;
}

// Whether a definition can be read as it stands: a plain compound with a type of its own, no
// arguments to fill in and no functions to evaluate.
bool IsPlain(snd_config_t* node) noexcept {
    snd_config_t* type = nullptr;
    const char* value = nullptr;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND ||
        snd_config_search(node, "type", &type) < 0 || snd_config_get_string(type, &value) < 0) {
        return false;
    }
    snd_config_iterator_t next = nullptr;
    for (snd_config_iterator_t at = snd_config_iterator_first(node);
         at != snd_config_iterator_end(node); at = next) {
        next = snd_config_iterator_next(at);
        const char* id = nullptr;
        if (snd_config_get_id(snd_config_iterator_entry(at), &id) < 0 ||
            (id != nullptr && id[0] == '@')) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool AlsaDefaultIsServer() noexcept {
    if (snd_config_update() < 0) {
        return false;
    }
    // pcm.default as the configuration has it, names of other PCMs' followed a few steps (as
    // alsa.conf's own, which names the card's); what is not plain is expanded as ALSA would.
    constexpr int kMostAliases = 8;
    const char* name = "default";
    std::array<char, 256> key{};
    for (int step = 0; step < kMostAliases; ++step) {
        snd_config_t* node = nullptr;
        const int length = std::snprintf(key.data(), key.size(), "pcm.%s", name);
        if (length < 0 || static_cast<std::size_t>(length) >= key.size() ||
            snd_config_search(snd_config, key.data(), &node) < 0) {
            return ExpandsToServer(name);
        }
        const char* alias = nullptr;
        if (snd_config_get_type(node) == SND_CONFIG_TYPE_STRING &&
            snd_config_get_string(node, &alias) >= 0 && alias != nullptr) {
            name = alias;
            continue;
        }
        return IsPlain(node) ? ReachesServersDefault(node) : ExpandsToServer(name);
    }
    return ExpandsToServer("default");
}

std::unique_ptr<TonePlayer> OpenOutput(const char* output, std::chrono::microseconds lead,
                                       int hangup_fd, OutputUsed& used, int& error) noexcept {
    const auto on_alsa = [&](const char* device) -> std::unique_ptr<TonePlayer> {
        return ToneStream::On(
            AlsaOutput::Open(device, kStreamBufferTime, AlsaOutput::kPeriodTime, error), lead);
    };
    if (IsSpeakerOutput(output)) {
        used = OutputUsed::kSpeakerNamed;
        char path[kSpeakerPathSize]{};
        if (IsSpeakerPath(output)) {
            std::string_view{output}.copy(path, sizeof path - 1);
        } else if (!FindSpeaker(path)) {
            error = -ENOENT;
            return nullptr;
        }
        return SpeakerPlayer::On(OpenSpeaker(path, error));
    }
    if (output[0] != '\0') {
        used = OutputUsed::kAlsaNamed;
        return on_alsa(output);
    }
    if (!AlsaDefaultIsServer()) {
        used = OutputUsed::kAlsaDefault;
        return on_alsa(AlsaOutput::kDefaultDevice);
    }
    if (std::unique_ptr<TonePlayer> stream =
            ToneStream::On(PulseOutput::Open(hangup_fd, error), lead)) {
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

std::unique_ptr<TonePlayer> OpenFallbackSpeaker(OutputUsed& used, int& error) noexcept {
    char path[kSpeakerPathSize]{};
    if (!FindSpeaker(path)) {
        return nullptr;
    }
    int speaker_error = 0;
    auto player = SpeakerPlayer::On(OpenSpeaker(path, speaker_error));
    if (player) {
        used = OutputUsed::kSpeakerFallback;
        error = 0;
    }
    return player;
}

}  // namespace tonebeep
