// Tones on the PC speaker (pc_speaker.h), placed on the program's timeline as a stream places
// them, kSpeakerLead behind it: each turned on the lead after its place and off the lead after
// its end, on the monotonic clock, and its call answered at the end, as a stream answers it the
// stream's latency ahead of the listener. The tone is the speaker's square wave at the timer's
// nearest divisor, at its one level; a volume of 0 is silence. The speaker is off whenever no
// tone of this player's is due: when the one who asked hangs up, when the player closes, and
// when it opens (a worker before it may have died with it on).
#pragma once

#include <memory>
#include <optional>

#include "tone_player.h"
#include "unique_fd.h"

namespace tonebeep {

class SpeakerPlayer final : public TonePlayer {
  public:
    // A player on the speaker whose device `speaker` is open for writing (OpenSpeaker), or
    // nullptr where the speaker takes no event or there is no memory.
    static std::unique_ptr<SpeakerPlayer> On(UniqueFd speaker) noexcept;
    ~SpeakerPlayer() override;

    ToneResult PlayTone(std::uint32_t frequency_hz, std::chrono::milliseconds duration,
                        std::optional<Clock::time_point> start_at, Clock::time_point& end_at,
                        int hangup_fd, std::uint32_t volume_percent) noexcept override;
    // Turns the last tone off once its end has come; false when the device takes no event.
    bool KeepFed() noexcept override;
    // Waits for the last tone's end and turns it off.
    void Finish() noexcept override;
    [[nodiscard]] Clock::time_point heard_by() const noexcept override;
    // Until the last tone's end, while it sounds.
    [[nodiscard]] std::chrono::milliseconds feed_interval() const noexcept override;
    [[nodiscard]] std::chrono::microseconds latency() const noexcept override;
    [[nodiscard]] std::uint32_t rate_hz() const noexcept override;
    // Wakes for the last tone's end to the microsecond, as for a message.
    bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept override;

    // The open device, for a signal handler that must turn the speaker off on its way out.
    [[nodiscard]] int fd() const noexcept { return speaker_.get(); }

  private:
    explicit SpeakerPlayer(UniqueFd speaker) noexcept : speaker_(std::move(speaker)) {}
    // Turns the speaker off now; false when the device took no event.
    bool Off() noexcept;

    UniqueFd speaker_;
    // When the tone that sounds is to end; none while the speaker is off.
    std::optional<Clock::time_point> off_at_;
    Clock::time_point heard_by_{};
};

}  // namespace tonebeep
