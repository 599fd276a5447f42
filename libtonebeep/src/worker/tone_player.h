// What the worker asks of whatever plays its tones: a stream of samples on a sound output
// (tone_stream.h), or the PC speaker switched on and off (speaker_player.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "stream_timing.h"

namespace tonebeep {

enum class ToneResult : std::uint8_t {
    kPlayed,
    // The device works but cannot carry this frequency: the tone's length of silence was played
    // in its place, so the caller's timing is as for a tone.
    kUnrenderable,
    kDeviceFailed,  // the output is unusable and must be reopened
    kAbandoned,     // the one who asked for the tone hung up while it played
};

// Frames of a sound, mono at the output's rate, handed out a piece at a time (sound_source.h).
class FrameSource {
  public:
    FrameSource() = default;
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;
    virtual ~FrameSource() = default;
    // The next frames into `out`; fewer than fit only once the sound has ended.
    virtual std::size_t Fill(std::span<std::int16_t> out) noexcept = 0;
};

// How feeding a sound went.
enum class SoundFeed : std::uint8_t {
    kPlaying,  // more is to come
    kEnded,    // all of it has been written
    kFailed,   // the output is unusable and must be reopened
};

class TonePlayer {
  public:
    using Clock = std::chrono::steady_clock;

    TonePlayer() = default;
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    virtual ~TonePlayer() = default;

    // Plays one tone at its place on the program's timeline, `start_at` (none: at once), and
    // returns when the timeline reaches its end, which `end_at` receives. While it waits it
    // watches `hangup_fd`: when its peer hangs up, the tone is abandoned at once.
    virtual ToneResult PlayTone(std::uint32_t frequency_hz, std::chrono::milliseconds duration,
                                std::optional<Clock::time_point> start_at,
                                Clock::time_point& end_at, int hangup_fd,
                                std::uint32_t volume_percent) noexcept = 0;
    // Keeps the output going between tones; false when it has failed.
    virtual bool KeepFed() noexcept = 0;
    // Lets the last tone reach the listener.
    virtual void Finish() noexcept = 0;
    // When the last tone has reached the listener.
    [[nodiscard]] virtual Clock::time_point heard_by() const noexcept = 0;
    // How long until KeepFed is due.
    [[nodiscard]] virtual std::chrono::milliseconds feed_interval() const noexcept = 0;
    // How far the program's timeline runs ahead of the listener: zero for an output with no
    // queue.
    [[nodiscard]] virtual std::chrono::microseconds latency() const noexcept = 0;
    // The output's rate: the sample rate of a stream, the timer's clock of the speaker.
    [[nodiscard]] virtual std::uint32_t rate_hz() const noexcept = 0;
    // Waits up to `timeout` for a message on `fd` (true), or its hang-up, doing the output's I/O
    // meanwhile.
    virtual bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept = 0;

    // Whether it plays sounds as well as tones: a stream does, the PC speaker does not.
    [[nodiscard]] virtual bool PlaysSounds() const noexcept { return false; }
    // Writes the next piece of a sound, as much as keeps it the output's latency ahead of the
    // listener, in place of the silence KeepFed writes; the first piece of a stream that has not
    // started is heard at once, of one running after what it holds. Called between requests for
    // as long as the sound plays.
    virtual SoundFeed FeedSound(FrameSource& /*sound*/) noexcept { return SoundFeed::kFailed; }
};

}  // namespace tonebeep
