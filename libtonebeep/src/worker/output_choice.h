// Which output the worker opens for a tone, and why: a sound server spoken to directly where
// ALSA's default leads to one that answers, ALSA everywhere else (no server, an output the
// caller named, a default of the user's own that is a card or a plugin), the PC speaker where the
// caller named it, or where no ALSA output opens at all and there is one.
#pragma once

#include <chrono>
#include <memory>

#include "tone_player.h"
#include "worker_protocol.h"

namespace tonebeep {

// Whether ALSA's default output is a sound server's plugin (types pulse and pipewire) reaching
// the server's default sink, as a desktop's configuration makes it: then the server itself is
// spoken to, through libpulse. A plugin that names a sink, node or server of its own, or one
// under another plugin, is the user's choice, which only ALSA keeps.
[[nodiscard]] bool AlsaDefaultIsServer() noexcept;

// Opens a player on `output` (an output name as the request carries it, "" for the default),
// keeping `lead` (ToneStream::On). `used` says which output it is, or would have been; `error`
// is the negative errno of the output that failed, when it returns nullptr. While it waits for
// a server it watches `hangup_fd`. The speaker is not tried for the default here (see
// OpenFallbackSpeaker): an error that may pass is tried again first.
std::unique_ptr<TonePlayer> OpenOutput(const char* output, std::chrono::microseconds lead,
                                       int hangup_fd, OutputUsed& used, int& error) noexcept;

// For a default request that no ALSA output could take: the PC speaker, where there is one the
// worker may write (`used` then says so). Where there is none, `used` and `error` keep the ALSA
// output's failure, which is the one to tell.
std::unique_ptr<TonePlayer> OpenFallbackSpeaker(OutputUsed& used, int& error) noexcept;

}  // namespace tonebeep
