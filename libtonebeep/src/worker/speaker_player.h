// Tones on the PC speaker (pc_speaker.h): each turned on at its place on the program's timeline
// and off at its end, on the monotonic clock, with no queue between. The tone is the speaker's
// square wave at the timer's nearest divisor, at its one level; a volume of 0 is silence. The
// speaker is off whenever no tone of this player's is due: when the one who asked hangs up,
// when the player closes, and when it opens (a worker before it may have died with it on).
#pragma once

#include <memory>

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
    bool KeepFed() noexcept override { return true; }
    void Finish() noexcept override {}
    [[nodiscard]] Clock::time_point heard_by() const noexcept override { return heard_by_; }
    [[nodiscard]] std::chrono::milliseconds feed_interval() const noexcept override;
    [[nodiscard]] std::chrono::microseconds latency() const noexcept override { return {}; }
    [[nodiscard]] std::uint32_t rate_hz() const noexcept override;
    bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept override;

    // The open device, for a signal handler that must turn the speaker off on its way out.
    [[nodiscard]] int fd() const noexcept { return speaker_.get(); }

  private:
    explicit SpeakerPlayer(UniqueFd speaker) noexcept : speaker_(std::move(speaker)) {}

    UniqueFd speaker_;
    Clock::time_point heard_by_{};
};

}  // namespace tonebeep
