#include "speaker_player.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "pc_speaker.h"
#include "sleep_until.h"

namespace tonebeep {
namespace {

using std::chrono::milliseconds;

// Between tones there is nothing to feed: the worker wakes only for its socket, or to close an
// idle output.
constexpr milliseconds kIdleWake{1000};

// Waits until `at` on the monotonic clock unless the peer of `hangup_fd` hangs up first (false).
bool WaitUntil(TonePlayer::Clock::time_point at, int hangup_fd) noexcept {
    for (auto now = TonePlayer::Clock::now(); now < at; now = TonePlayer::Clock::now()) {
        // To the millisecond by poll, then the rest to the microsecond by the clock's own sleep.
        const auto whole = std::chrono::floor<milliseconds>(at - now);
        if (whole.count() > 0) {
            pollfd watched{hangup_fd, 0, 0};
            const int ready =
                ::poll(&watched, hangup_fd < 0 ? 0 : 1, static_cast<int>(whole.count()));
            if (ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return false;
            }
            continue;
        }
        SleepUntil(at);
    }
    return true;
}

}  // namespace

std::unique_ptr<SpeakerPlayer> SpeakerPlayer::On(UniqueFd speaker) noexcept {
    // A worker killed in a tone leaves the speaker on: it is turned off before anything else.
    if (!speaker || !SetSpeakerTone(speaker.get(), 0)) {
        return nullptr;
    }
    return std::unique_ptr<SpeakerPlayer>(new (std::nothrow) SpeakerPlayer(std::move(speaker)));
}

SpeakerPlayer::~SpeakerPlayer() {
    SetSpeakerTone(speaker_.get(), 0);
}

ToneResult SpeakerPlayer::PlayTone(std::uint32_t frequency_hz, milliseconds duration,
                                   std::optional<Clock::time_point> start_at,
                                   Clock::time_point& end_at, int hangup_fd,
                                   std::uint32_t volume_percent) noexcept {
    // The speaker sounds as soon as it is told: the tone goes on at its place, or now where that
    // has passed.
    const auto onset = std::max(start_at.value_or(Clock::now()), Clock::now());
    end_at = onset + duration;
    if (!WaitUntil(onset, hangup_fd)) {
        return ToneResult::kAbandoned;
    }
    const bool sounding = volume_percent > 0 && duration.count() > 0;
    if (sounding && !SetSpeakerTone(speaker_.get(), frequency_hz)) {
        SetSpeakerTone(speaker_.get(), 0);
        return ToneResult::kDeviceFailed;
    }
    const bool whole = WaitUntil(end_at, hangup_fd);
    if (sounding && !SetSpeakerTone(speaker_.get(), 0)) {
        return ToneResult::kDeviceFailed;
    }
    heard_by_ = Clock::now();
    return whole ? ToneResult::kPlayed : ToneResult::kAbandoned;
}

milliseconds SpeakerPlayer::feed_interval() const noexcept {
    return kIdleWake;
}

std::uint32_t SpeakerPlayer::rate_hz() const noexcept {
    return kSpeakerClockHz;
}

bool SpeakerPlayer::AwaitMessage(int fd, milliseconds timeout) noexcept {
    pollfd watched{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace tonebeep
