// The messages between the service's library side and its worker process, over a seqpacket
// socket: one message per send, each free of padding so that no uninitialised byte crosses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "output_name.h"

namespace tonebeep {

// The worker's end of the socket, where the library puts it when it starts the worker.
inline constexpr int kWorkerSocketFd = 3;

enum class RequestKind : std::uint32_t {
    kTone = 1,
    // The program ends normally: let the last tone be heard, answer kDone, exit. A sound still
    // playing is cut.
    kFinish = 2,
    // A sound: the file it is read from travels with the request as its one fd (SCM_RIGHTS),
    // opened by the program; `sound_flags` say how it plays. Answered with kSound as soon as it
    // has started, and with kSoundEnded once it has been heard, where kTellEnd asks for it.
    kSound = 3,
    // Stops the sound playing, if any, at once; answered only where its kTellEnd asked for an
    // end, with kSoundEnded. Sent by any thread of the program, even while another waits.
    kStopSound = 4,
};

// How a sound plays, or-ed into WorkerRequest::sound_flags.
enum SoundFlag : std::uint32_t {
    kLoop = 1,     // again and again, until stopped
    kTellEnd = 2,  // answer kSoundEnded when it has been heard, or stopped
    kNoStop = 4,   // where a sound plays already, refuse (kBusy) rather than stop it
};

enum class Placement : std::uint32_t {
    // At start_ns in the program's timeline.
    kAtItsPlace = 0,
    // The program has no timeline yet (its first tone, or the first after a failure): as soon
    // as it can be heard.
    kAtOnce = 1,
};

struct WorkerRequest {
    RequestKind kind;
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    Placement placement;
    // When the tone is meant to start, on the monotonic clock both processes share: its onset is
    // placed from this, not from when the worker got round to it.
    std::int64_t start_ns;
    // The tone's level in percent of the usual one (0 to 100), and the ALSA output it plays on,
    // NUL-terminated ("" for "default"), IsOutputName. A tone for another output than the stream's
    // lets the stream's last tone be heard, then opens that output.
    std::uint32_t volume_percent = 0;
    std::uint32_t sound_flags = 0;
    char output[kOutputNameSize]{};
};

// Why a tone did not sound, as the worker saw it.
enum class DeviceError : std::uint32_t {
    kNone = 0,
    // The output could not be opened or set up (no server, no card, a name that names none);
    // `system_error` holds the errno ALSA gave.
    kNoDevice = 1,
    // The device works but runs at `rate_hz`, too slow for the frequency: silence was played.
    kUnrenderable = 2,
    // The device or server failed or stopped taking data while the tone played.
    kFailed = 3,
    // The sound's file is none that plays: `value` holds the SoundFault, `system_error` an errno
    // where reading it failed.
    kNotSound = 4,
    // A sound plays already, and the request said kNoStop.
    kBusy = 5,
    // The output is the PC speaker, which plays tones only.
    kTonesOnly = 6,
};

// Why a sound's file does not play, as the worker found it.
enum class SoundFault : std::uint32_t {
    kNone = 0,
    kUnrecognised = 1,  // no sound file that the worker knows, or not a regular file
    kTruncated = 2,     // its header promises more than the file holds
    kOutOfRange = 3,    // a rate or a number of channels beyond what plays
    kReadFailed = 4,    // reading it failed (system_error says why)
};

// Which output played a tone, and why (output_choice.h).
enum class OutputUsed : std::uint32_t {
    kNone = 0,  // none opened
    // The sound server that ALSA's default leads to, spoken to directly through libpulse.
    kServer = 1,
    kAlsaNamed = 2,    // the ALSA output the request named
    kAlsaDefault = 3,  // ALSA's default, which is no sound server's plugin
    // ALSA's default: it leads to a sound server, but none answered PulseAudio's protocol.
    kAlsaNoServer = 4,
    kSpeakerNamed = 5,  // the PC speaker the request named (its name or its device's path)
    // The PC speaker, found for a default request where no ALSA output opened at all.
    kSpeakerFallback = 6,
};

constexpr bool IsSpeaker(OutputUsed used) noexcept {
    return used == OutputUsed::kSpeakerNamed || used == OutputUsed::kSpeakerFallback;
}

enum class ReplyKind : std::int64_t {
    // The worker is ready. Who sent it is known from the socket's credentials, never from the
    // message.
    kHello = 1,
    kTone = 2,  // value: 1 when the tone sounded; end_ns: its end in the stream's schedule
    kDone = 3,
    // value: 1 when the sound started; end_ns: when its first time through will have been heard
    // (INT64_MAX for a looped one).
    kSound = 4,
    kSoundEnded = 5,  // value: 1 when it was heard to its end, 0 when stopped or failed
    // A tone placed at once on the PC speaker, sent as it is placed and before its kTone; end_ns:
    // its end on the timeline. The speaker sounds on its own once set, so a program whose worker
    // stops inside the tone turns it off at that end, which the time an output takes to open has
    // moved from where the program could reckon it.
    kTonePlaced = 6,
};

struct WorkerReply {
    ReplyKind kind;
    std::int64_t value;
    std::int64_t end_ns;
    DeviceError error = DeviceError::kNone;
    std::int32_t system_error = 0;
    std::uint32_t rate_hz = 0;
    OutputUsed output = OutputUsed::kNone;
};

static_assert(sizeof(WorkerRequest) == 32 + kOutputNameSize && sizeof(WorkerReply) == 40);

inline std::int64_t SinceEpochNs(std::chrono::steady_clock::time_point at) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

inline std::chrono::steady_clock::time_point FromEpochNs(std::int64_t ns) noexcept {
    return std::chrono::steady_clock::time_point{std::chrono::nanoseconds{ns}};
}

}  // namespace tonebeep
