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
using Clock = TonePlayer::Clock;

// Between tones there is nothing to do but wait for the socket, or to close an idle output.
constexpr milliseconds kIdleWake{1000};

constexpr bool HungUp(short revents) {
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits until `at` on the monotonic clock, to the microsecond, unless `fd` has one of `events`
// first (false; `revents` says which). To the millisecond by poll, the rest by the clock's own
// sleep.
bool WaitUntil(Clock::time_point at, int fd, short events, short& revents) noexcept {
    revents = 0;
    for (auto now = Clock::now(); now < at; now = Clock::now()) {
        const auto whole = std::chrono::floor<milliseconds>(at - now);
        if (whole.count() == 0) {
            SleepUntil(at);
            break;
        }
        pollfd watched{fd, events, 0};
        if (::poll(&watched, fd < 0 ? 0 : 1, static_cast<int>(whole.count())) > 0 &&
            (watched.revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            revents = watched.revents;
            return false;
        }
    }
    return true;
}

// The same, watching for a hang-up alone.
bool WaitUnlessHungUp(Clock::time_point at, int hangup_fd) noexcept {
    short revents = 0;
    return WaitUntil(at, hangup_fd, 0, revents) || !HungUp(revents);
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

bool SpeakerPlayer::Off() noexcept {
    off_at_.reset();
    heard_by_ = Clock::now();
    return SetSpeakerTone(speaker_.get(), 0);
}

ToneResult SpeakerPlayer::PlayTone(std::uint32_t frequency_hz, milliseconds duration,
                                   std::optional<Clock::time_point> start_at,
                                   Clock::time_point& end_at, int hangup_fd,
                                   std::uint32_t volume_percent) noexcept {
    const auto place = start_at.value_or(Clock::now());
    end_at = place + duration;
    const auto onset = place + kSpeakerLead;
    const auto off = onset + duration;
    // The tone before is turned off at its end, unless this one starts there (tones back to
    // back): then the speaker goes from one pitch to the next.
    if (off_at_ && *off_at_ < onset) {
        if (!WaitUnlessHungUp(*off_at_, hangup_fd)) {
            Off();
            return ToneResult::kAbandoned;
        }
        if (!Off()) {
            return ToneResult::kDeviceFailed;
        }
    }
    // Late (the request came after its place and the lead), the tone is cut short at its end
    // rather than moved: every tone after it keeps its place.
    if (!WaitUnlessHungUp(onset, hangup_fd)) {
        Off();
        return ToneResult::kAbandoned;
    }
    const bool sounding = volume_percent > 0 && off > Clock::now();
    if (sounding) {
        if (!SetSpeakerTone(speaker_.get(), frequency_hz)) {
            Off();
            return ToneResult::kDeviceFailed;
        }
        off_at_ = off;
    } else if (off_at_ && !Off()) {
        return ToneResult::kDeviceFailed;
    }
    heard_by_ = off;
    if (!WaitUnlessHungUp(end_at, hangup_fd)) {
        Off();
        return ToneResult::kAbandoned;
    }
    return ToneResult::kPlayed;
}

bool SpeakerPlayer::KeepFed() noexcept {
    return !off_at_ || Clock::now() < *off_at_ || Off();
}

void SpeakerPlayer::Finish() noexcept {
    if (off_at_) {
        SleepUntil(*off_at_);
        Off();
    }
}

Clock::time_point SpeakerPlayer::heard_by() const noexcept {
    return heard_by_;
}

milliseconds SpeakerPlayer::feed_interval() const noexcept {
    if (!off_at_) {
        return kIdleWake;
    }
    return std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(*off_at_ - Clock::now()));
}

std::chrono::microseconds SpeakerPlayer::latency() const noexcept {
    return kSpeakerLead;
}

std::uint32_t SpeakerPlayer::rate_hz() const noexcept {
    return kSpeakerClockHz;
}

bool SpeakerPlayer::AwaitMessage(int fd, milliseconds timeout) noexcept {
    const auto until =
        off_at_ ? std::min(*off_at_, Clock::now() + timeout) : Clock::now() + timeout;
    short revents = 0;
    return !WaitUntil(until, fd, POLLIN, revents);
}

}  // namespace tonebeep
