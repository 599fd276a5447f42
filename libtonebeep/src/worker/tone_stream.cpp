#include "tone_stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>

#include "sleep_until.h"
#include "stream_timing.h"
#include "tone_synth.h"

namespace tonebeep {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = ToneStream::Clock;

// How long a stream may lag its schedule before it counts as stuck.
constexpr milliseconds kStallAllowance{250};
// How often, at most, the device is asked whether it has played up to a frame.
constexpr milliseconds kPlayedPoll{2};
// Once the device says the last tone has been heard, the stream stays this much longer: through
// PipeWire the report runs up to a graph cycle (21 ms) ahead of the sound.
constexpr milliseconds kHeardMargin{30};

// What a wait that did not end ready makes of the tone.
constexpr ToneResult Unfinished(ToneStream::Wait wait) {
    return wait == ToneStream::Wait::kHungUp ? ToneResult::kAbandoned : ToneResult::kDeviceFailed;
}

}  // namespace

std::unique_ptr<ToneStream> ToneStream::On(std::unique_ptr<OutputDevice> device,
                                           microseconds lead) noexcept {
    if (!device) {
        return nullptr;
    }
    std::unique_ptr<ToneStream> stream(new (std::nothrow) ToneStream(std::move(device), lead));
    if (!stream) {
        return nullptr;
    }
    stream->scratch_.reset(new (std::nothrow)
                               std::int16_t[static_cast<std::size_t>(stream->buffer_frames_)]);
    return stream->scratch_ ? std::move(stream) : nullptr;
}

ToneStream::ToneStream(std::unique_ptr<OutputDevice> device, microseconds lead) noexcept
    : device_(std::move(device)),
      rate_hz_(device_->rate_hz()),
      buffer_frames_(device_->buffer_frames()),
      period_frames_(device_->period_frames()),
      // A device with little room keeps a period of it free.
      schedule_(rate_hz_, buffer_frames_ - period_frames_, lead) {}

bool ToneStream::Prime() noexcept {
    if (!WriteSilence(schedule_.latency_frames())) {
        return false;
    }
    TieSchedule(written_);
    return true;
}

void ToneStream::TieSchedule(std::int64_t frame_due_now) noexcept {
    schedule_.Tie(Clock::now(), frame_due_now);
    lag_.Restart();
}

std::chrono::milliseconds ToneStream::feed_interval() const noexcept {
    const auto due = schedule_.TopUpDue(written_);
    return std::max(milliseconds{1}, std::chrono::ceil<milliseconds>(due - Clock::now()));
}

microseconds ToneStream::latency() const noexcept {
    return schedule_.latency();
}

ToneResult ToneStream::PlayTone(std::uint32_t frequency_hz, milliseconds duration,
                                std::optional<Clock::time_point> start_at,
                                Clock::time_point& end_at, int hangup_fd,
                                std::uint32_t volume_percent) noexcept {
    // Above half the rate the device cannot carry the tone: the tone's length of silence keeps
    // the caller's timing all the same.
    const bool audible = static_cast<std::uint64_t>(frequency_hz) * 2 < rate_hz_;
    ToneSynth synth(frequency_hz, duration, rate_hz_, volume_percent);
    const bool at_once = !start_at && written_ == 0;
    std::int64_t silence = 0;
    if (at_once) {
        silence = schedule_.StartWithTone(Clock::now(), written_,
                                          static_cast<std::int64_t>(synth.total_frames()));
        lag_.Restart();
    } else {
        if ((written_ == 0 && !Prime()) || !Track()) {
            return ToneResult::kDeviceFailed;
        }
        // The onset lies where the schedule stood when the tone was asked for: the silence up to
        // it first, then the tone, so that onsets lie as far apart as the requests.
        const auto asked = std::min(start_at.value_or(Clock::now()), Clock::now());
        silence = std::max<std::int64_t>(0, schedule_.FrameAt(asked) - written_);
    }
    const std::int64_t tone_start_frame = written_ + silence;
    // Silence and tone go out together, in as few writes as the room allows: each write costs
    // the sound server and its client library a round of work.
    while (silence > 0 || synth.frames_left() > 0) {
        const std::int64_t left = silence + static_cast<std::int64_t>(synth.frames_left());
        std::int64_t room = 0;
        if (const Wait wait = WaitForRoom(std::min(left, period_frames_), room, hangup_fd);
            wait != Wait::kReady) {
            return Unfinished(wait);
        }
        const auto quiet = static_cast<std::size_t>(std::min(silence, room));
        std::fill_n(scratch_.get(), quiet, std::int16_t{0});
        silence -= static_cast<std::int64_t>(quiet);
        const std::span<std::int16_t> tone_room{scratch_.get() + quiet,
                                                static_cast<std::size_t>(room) - quiet};
        const std::size_t sounding = synth.Fill(tone_room);
        if (!audible) {
            std::fill_n(tone_room.begin(), sounding, std::int16_t{0});
        }
        if (!WriteAll(scratch_.get(), static_cast<std::int64_t>(quiet + sounding))) {
            return ToneResult::kDeviceFailed;
        }
    }
    // Played once the schedule reaches the tone's end and the device has taken the tone, but
    // for what it holds for the latency.
    auto end_due = schedule_.TimeOf(written_);
    if (audible) {
        tone_end_frame_ = written_;
    }
    // A first tone heard at once holds its answer until it sounds. (One shorter than the shortest
    // lead comes after silence: held until it sounded, the program would keep less than its
    // length ahead of the listener, too little for the top-ups to leave room for the next tone.)
    const bool held_until_sounding = at_once && tone_start_frame == 0;
    if (!device_->SleepUntil(end_due, hangup_fd) ||
        (held_until_sounding &&
         !WaitUntilPlayed(tone_start_frame + 1, std::max(end_due, Clock::now()) + kStallAllowance,
                          hangup_fd))) {
        return ToneResult::kAbandoned;
    }
    if (const auto sounded = Clock::now(); held_until_sounding && sounded > end_due) {
        // The device began later than the schedule has it (a sound server waking a suspended
        // card, a slow machine): the schedule follows the device, so that the next tone, asked
        // for as this one's Beep returns, finds its place still ahead.
        schedule_.Shift(schedule_.FramesFor(std::chrono::ceil<microseconds>(sounded - end_due)));
        end_due = schedule_.TimeOf(written_);
    }
    end_at = end_due;
    // The device must have taken at least the first half of the tone by now: one that has
    // stopped taking data is stuck. (A sound server hands on data in bursts, so the test is
    // loose on purpose: a sound server a little behind must not hold up the reply.) The
    // allowance counts from when this process woke: one that was stopped (Ctrl+Z) has not
    // watched the device meanwhile, and the device has gone on playing.
    if (const Wait wait = WaitUntilTaken(
            schedule_.latency_frames() + schedule_.FramesFor(kTakeSlack) +
                static_cast<std::int64_t>(synth.total_frames() / 2),
            std::max(end_due, Clock::now()) + (taken_any_ ? kStallAllowance : kFirstTakeAllowance),
            hangup_fd);
        wait != Wait::kReady) {
        return Unfinished(wait);
    }
    return audible ? ToneResult::kPlayed : ToneResult::kUnrenderable;
}

bool ToneStream::KeepFed() noexcept {
    if (!Track()) {
        return false;
    }
    // Up to the refill level only: the frames beyond it are kept free for a tone asked for late.
    return WriteSilence(schedule_.TopUp(Clock::now(), written_));
}

SoundFeed ToneStream::FeedSound(FrameSource& sound) noexcept {
    if (written_ == 0) {
        // Heard at once after the start's silence, the schedule the stream's latency ahead: a
        // whole latency of silence and sound goes out now, the rest in the top-ups' rhythm. The
        // latency stays as it was, so that a stream opened again keeps the same lead.
        const std::int64_t silence = schedule_.StartWithTone(
            Clock::now(), written_,
            schedule_.latency_frames() - schedule_.FramesFor(kStartSilence));
        lag_.Restart();
        if (!WriteSilence(silence)) {
            return SoundFeed::kFailed;
        }
    } else if (!Track()) {
        return SoundFeed::kFailed;
    }
    // Up to the schedule, not only to the refill level as silence is: a tone asked for next is
    // placed after the sound, so no room is kept for one.
    for (std::int64_t wanted = schedule_.FrameAt(Clock::now()) - written_; wanted > 0;) {
        const std::int64_t avail = device_->Avail();
        if (avail < 0) {
            if (!Recover(static_cast<int>(avail))) {
                return SoundFeed::kFailed;
            }
            continue;
        }
        const auto piece = static_cast<std::size_t>(std::min({wanted, avail, buffer_frames_}));
        if (piece == 0) {
            break;
        }
        const std::size_t filled = sound.Fill({scratch_.get(), piece});
        if (!WriteAll(scratch_.get(), static_cast<std::int64_t>(filled))) {
            return SoundFeed::kFailed;
        }
        if (filled > 0) {
            tone_end_frame_ = written_;
        }
        if (filled < piece) {
            return SoundFeed::kEnded;
        }
        wanted -= static_cast<std::int64_t>(piece);
    }
    return SoundFeed::kPlaying;
}

Clock::time_point ToneStream::heard_by() const noexcept {
    if (tone_end_frame_ == 0) {
        return Clock::time_point::min();
    }
    // The last frame reaches the listener the device's lag after the schedule reaches it: the
    // lag as read, never less than the stream's latency and, as a device that reports nonsense
    // must not hold us, never more than it can hold. The reading through a sound server is only
    // good to a few milliseconds, so a margin is added.
    const auto lag = schedule_.TimeFor(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(lag_.heard_after_frames()), schedule_.latency_frames(),
        buffer_frames_ + schedule_.FramesFor(kTakeSlack)));
    return schedule_.TimeOf(tone_end_frame_) + lag + kFinishMargin;
}

void ToneStream::Finish() noexcept {
    // The lag as the device reports it now: a program that played one tone has had none read
    // yet, and a device that buffers far ahead (a network sink, Bluetooth) drops what it still
    // holds once the stream closes. Asked afresh where the device's reports are estimates: one
    // moved to another sink since its last report has another latency.
    device_->Settle();
    if (std::int64_t delay = 0; device_->Delay(delay) == 0) {
        lag_.Note(LagOf(delay, Clock::now()));
    }
    const auto heard = heard_by();
    if (Clock::now() >= heard) {
        return;  // only silence is left unheard
    }
    // A sound server says itself when it has played the stream out; its timing reports only
    // estimate when the listener hears a frame, and after a move to another sink PipeWire's
    // (which gives no sink latency) ran 58 ms ahead of the sound. So the drain is waited for as
    // long as the device can hold sound, not as long as the estimate says.
    if (device_->Drain(schedule_.TimeOf(tone_end_frame_) +
                       schedule_.TimeFor(buffer_frames_ + schedule_.FramesFor(kTakeSlack)) +
                       kFinishMargin)) {
        return;
    }
    // What was written last is followed by silence: a sound server that runs short of data
    // mid-cycle (PipeWire does) plays silence for the whole cycle, which would cut the end of
    // the last tone.
    WriteSilence(schedule_.latency_frames());
    // Until the device says the tone has been heard; heard_by() bounds the wait for a device
    // that never says so.
    const auto bound = heard_by();
    WaitUntilPlayed(tone_end_frame_, bound);
    device_->SleepUntil(std::min(bound, Clock::now() + kHeardMargin), -1);
}

bool ToneStream::WriteAll(const std::int16_t* samples, std::int64_t frames) noexcept {
    while (frames > 0) {
        const std::int64_t written = device_->Write({samples, static_cast<std::size_t>(frames)});
        if (written < 0) {
            if (!Recover(static_cast<int>(written))) {
                return false;
            }
            continue;
        }
        samples += written;
        frames -= written;
        written_ += written;
    }
    return true;
}

bool ToneStream::WriteSilence(std::int64_t frames) noexcept {
    while (frames > 0) {
        const auto piece = std::min(frames, buffer_frames_);
        std::fill_n(scratch_.get(), piece, std::int16_t{0});
        if (!WriteAll(scratch_.get(), piece)) {
            return false;
        }
        frames -= piece;
    }
    return true;
}

bool ToneStream::Recover(int error) noexcept {
    if (in_recovery_) {
        return false;
    }
    switch (device_->Recover(error)) {
        case OutputDevice::Recovery::kRetry:
            return true;
        case OutputDevice::Recovery::kFailed:
            return false;
        case OutputDevice::Recovery::kRestart:
            break;
    }
    // Run dry: restarted behind fresh silence, the schedule tied to it anew.
    in_recovery_ = true;
    const bool primed = Prime();
    in_recovery_ = false;
    return primed;
}

bool ToneStream::Track() noexcept {
    std::int64_t delay = 0;
    if (const int error = device_->Delay(delay); error < 0) {
        return Recover(error);
    }
    const auto now = Clock::now();
    if (schedule_.RanDry(now, written_)) {
        // Behind its schedule by more than was queued (this process was stopped, say): the
        // stream has run dry, whether or not the device says so. It is started again as after
        // an underrun, rather than made up with what may be seconds of silence.
        ++underruns_;
        return device_->Restart() && Prime();
    }
    // A device whose clock runs slower than the system's would have the queue grow without end,
    // a faster one would drain it: the schedule follows it, a little at a time.
    if (const auto shift = lag_.Read(LagOf(delay, now), now - schedule_.tied_at(),
                                     schedule_.FramesFor(DeviceLag::kDeadBand));
        shift != 0) {
        schedule_.Shift(shift);
    }
    return true;
}

double ToneStream::LagOf(std::int64_t delay, Clock::time_point now) const noexcept {
    return static_cast<double>(delay - (written_ - schedule_.FrameAt(now)));
}

bool ToneStream::WaitUntilPlayed(std::int64_t frames, Clock::time_point give_up,
                                 int hangup_fd) noexcept {
    // The device's delay counts every frame written and not yet heard. Asked again when it
    // expects to have played them, and at least every few milliseconds.
    for (auto now = Clock::now(); now < give_up; now = Clock::now()) {
        std::int64_t delay = 0;
        if (device_->Delay(delay) < 0) {
            return true;  // a failing device is judged by the caller's next check
        }
        const std::int64_t unplayed = frames - (written_ - delay);
        if (unplayed <= 0) {
            return true;
        }
        const auto wake = std::min(
            give_up, now + std::max<microseconds>(kPlayedPoll, schedule_.TimeFor(unplayed)));
        if (!device_->SleepUntil(wake, hangup_fd)) {
            return false;
        }
    }
    return true;
}

ToneStream::Wait ToneStream::WaitForRoom(std::int64_t wanted, std::int64_t& room,
                                         int hangup_fd) noexcept {
    for (;;) {
        const std::int64_t avail = device_->Avail();
        if (avail < 0) {
            if (!Recover(static_cast<int>(avail))) {
                return Wait::kFailed;
            }
            continue;
        }
        // The listener is at the schedule less the latency: no frame goes further ahead of it
        // than the buffer holds.
        const auto now = Clock::now();
        const std::int64_t in_time = schedule_.RoomInTime(now, written_, buffer_frames_);
        room = std::max<std::int64_t>(0, std::min({avail, in_time, buffer_frames_}));
        if (room >= wanted) {
            return Wait::kReady;
        }
        const auto wait = std::clamp(schedule_.TimeFor(wanted - room), microseconds{kPlayedPoll},
                                     schedule_.TimeFor(period_frames_));
        if (!device_->SleepUntil(now + wait, hangup_fd)) {
            return Wait::kHungUp;
        }
    }
}

ToneStream::Wait ToneStream::WaitUntilTaken(std::int64_t frames_left, Clock::time_point give_up,
                                            int hangup_fd) noexcept {
    for (;;) {
        device_->Refresh();
        const std::int64_t avail = device_->Avail();
        if (avail < 0) {
            return Recover(static_cast<int>(avail)) ? Wait::kReady : Wait::kFailed;
        }
        const std::int64_t held = buffer_frames_ - avail;
        taken_any_ = taken_any_ || held < written_;
        if (held <= frames_left) {
            return Wait::kReady;
        }
        const auto now = Clock::now();
        if (now >= give_up) {
            return Wait::kFailed;
        }
        if (!device_->SleepUntil(
                std::min(give_up, now + std::max<microseconds>(
                                            kPlayedPoll, schedule_.TimeFor(held - frames_left))),
                hangup_fd)) {
            return Wait::kHungUp;
        }
    }
}

}  // namespace tonebeep
