#include "pcm_stream.h"

#include <poll.h>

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
using Clock = PcmStream::Clock;

constexpr std::uint32_t kPreferredRateHz = 48000;
// The device's own granule: through a sound server, how often it asks for data, how far ahead
// it renders (PulseAudio) and the length of the graph's cycle (PipeWire, which runs every
// client at the shortest cycle any of them asks for). Short cycles cost every process on the
// path a wake-up each, and PipeWire on a busy machine drops out on cycles of 10 ms.
constexpr microseconds kPeriodTime{100'000};
// How long a stream may lag its schedule before it counts as stuck.
constexpr milliseconds kStallAllowance{250};
// A suspended device is waited for this long to resume, in steps of the poll.
constexpr milliseconds kResumeAllowance{1000};
constexpr milliseconds kResumePoll{10};
// How often, at most, the device is asked whether it has played up to a frame.
constexpr milliseconds kPlayedPoll{2};
// Once the device says the last tone has been heard, the stream stays this much longer: through
// PipeWire the report runs up to a graph cycle (21 ms) ahead of the sound.
constexpr milliseconds kHeardMargin{30};

// Sleeps until `at`, as SleepUntil, unless the peer of `fd` hangs up first (false then).
bool SleepUnlessHungUp(Clock::time_point at, int fd) {
    if (fd < 0) {
        SleepUntil(at);
        return true;
    }
    for (auto now = Clock::now(); now < at; now = Clock::now()) {
        pollfd watched{fd, 0, 0};  // hang-ups are reported whatever is asked for
        const auto wait = std::chrono::ceil<milliseconds>(at - now);
        if (::poll(&watched, 1, static_cast<int>(wait.count())) > 0 &&
            (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

// What a wait that did not end ready makes of the tone.
constexpr ToneResult Unfinished(PcmStream::Wait wait) {
    return wait == PcmStream::Wait::kHungUp ? ToneResult::kAbandoned : ToneResult::kDeviceFailed;
}

}  // namespace

namespace {
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

void SilenceAlsaErrors() noexcept {
    snd_lib_error_set_handler(&IgnoreAlsaError);
}

std::unique_ptr<PcmStream> PcmStream::Open(microseconds lead, int* error,
                                           const char* device) noexcept {
    return OpenWithTimes(kStreamBufferTime, kPeriodTime, lead, error, device);
}

std::unique_ptr<PcmStream> PcmStream::OpenWithTimes(microseconds buffer_time,
                                                    microseconds period_time, microseconds lead,
                                                    int* error, const char* device) noexcept {
    // The first ALSA call that fails says why: kept for the caller, as the stream is unusable.
    int failed_with = 0;
    const auto ok = [&failed_with](int result) {
        if (result < 0 && failed_with == 0) {
            failed_with = result;
        }
        return result >= 0;
    };
    const auto none = [&]() -> std::unique_ptr<PcmStream> {
        if (error != nullptr) {
            *error = failed_with != 0 ? failed_with : -EINVAL;
        }
        return nullptr;
    };
    snd_pcm_t* raw = nullptr;
    if (!ok(snd_pcm_open(&raw, device, SND_PCM_STREAM_PLAYBACK, 0))) {
        return none();
    }
    PcmHandle pcm(raw);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate_hz = kPreferredRateHz;
    auto buffer_us = static_cast<unsigned>(buffer_time.count());
    auto period_us = static_cast<unsigned>(period_time.count());
    if (!ok(snd_pcm_hw_params_any(pcm.get(), hw)) ||
        !ok(snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED)) ||
        !ok(snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16)) ||
        !ok(snd_pcm_hw_params_set_channels(pcm.get(), hw, 1)) ||
        !ok(snd_pcm_hw_params_set_rate_resample(pcm.get(), hw, 1)) ||
        !ok(snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate_hz, nullptr)) ||
        !ok(snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, nullptr)) ||
        !ok(snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &buffer_us, nullptr)) ||
        !ok(snd_pcm_hw_params(pcm.get(), hw))) {
        return none();
    }
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_uframes_t buffer_frames = 0;
    if (snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr) < 0 ||
        snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames) < 0 || rate_hz == 0 ||
        period_frames == 0 || buffer_frames < 2 * period_frames) {
        return none();
    }

    std::unique_ptr<PcmStream> stream(
        new (std::nothrow) PcmStream(std::move(pcm), rate_hz, buffer_frames, period_frames, lead));
    if (!stream) {
        failed_with = -ENOMEM;
        return none();
    }
    stream->scratch_.reset(new (std::nothrow)
                               std::int16_t[static_cast<std::size_t>(stream->buffer_frames_)]);
    if (!stream->scratch_) {
        failed_with = -ENOMEM;
        return none();
    }

    // The stream starts with its first write, the first tone or the silence ahead of it, and
    // stays running.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (!ok(snd_pcm_sw_params_current(stream->pcm_.get(), sw)) ||
        !ok(snd_pcm_sw_params_set_start_threshold(stream->pcm_.get(), sw, 1)) ||
        !ok(snd_pcm_sw_params_set_avail_min(stream->pcm_.get(), sw, period_frames)) ||
        !ok(snd_pcm_sw_params(stream->pcm_.get(), sw))) {
        return none();
    }
    // snd_pcm_hw_params has prepared the stream, with these same software parameters (ALSA's
    // defaults). Preparing it again would make a sound server's plugin have the server create
    // the stream anew: a round trip of 10-15 ms more before the first sound, and work on both
    // sides.
    if (snd_pcm_state(stream->pcm_.get()) != SND_PCM_STATE_PREPARED &&
        !ok(snd_pcm_prepare(stream->pcm_.get()))) {
        return none();
    }
    return stream;
}

PcmStream::PcmStream(PcmHandle pcm, std::uint32_t rate_hz, snd_pcm_uframes_t buffer_frames,
                     snd_pcm_uframes_t period_frames, microseconds lead) noexcept
    : pcm_(std::move(pcm)),
      rate_hz_(rate_hz),
      buffer_frames_(static_cast<std::int64_t>(buffer_frames)),
      period_frames_(static_cast<std::int64_t>(period_frames)),
      // A device with little room keeps a period of it free.
      schedule_(rate_hz, buffer_frames_ - period_frames_, lead) {}

bool PcmStream::Prime() noexcept {
    if (!WriteSilence(schedule_.latency_frames())) {
        return false;
    }
    if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED && snd_pcm_start(pcm_.get()) < 0) {
        return false;
    }
    TieSchedule(written_);
    return true;
}

void PcmStream::TieSchedule(std::int64_t frame_due_now) noexcept {
    schedule_.Tie(Clock::now(), frame_due_now);
    lag_.Restart();
}

std::chrono::milliseconds PcmStream::feed_interval() const noexcept {
    const auto due = schedule_.TopUpDue(written_);
    return std::max(milliseconds{1}, std::chrono::ceil<milliseconds>(due - Clock::now()));
}

microseconds PcmStream::latency() const noexcept {
    return schedule_.latency();
}

ToneResult PcmStream::PlayTone(std::uint32_t frequency_hz, milliseconds duration,
                               std::optional<Clock::time_point> start_at, Clock::time_point& end_at,
                               int hangup_fd, std::uint32_t volume_percent) noexcept {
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
        if (!WriteAll(scratch_.get(), quiet + sounding)) {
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
    if (!SleepUnlessHungUp(end_due, hangup_fd) ||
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

bool PcmStream::KeepFed() noexcept {
    if (!Track()) {
        return false;
    }
    // Up to the refill level only: the frames beyond it are kept free for a tone asked for late.
    return WriteSilence(schedule_.TopUp(Clock::now(), written_));
}

Clock::time_point PcmStream::heard_by() const noexcept {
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

void PcmStream::Finish() noexcept {
    // The lag as the device reports it now: a program that played one tone has had none read
    // yet, and a device that buffers far ahead (a network sink, Bluetooth) drops what it still
    // holds once the stream closes.
    if (snd_pcm_sframes_t delay = 0; snd_pcm_delay(pcm_.get(), &delay) == 0) {
        lag_.Note(LagOf(delay, Clock::now()));
    }
    const auto heard = heard_by();
    if (Clock::now() >= heard) {
        return;  // only silence is left unheard
    }
    // What was written last is followed by silence: a sound server that runs short of data
    // mid-cycle (PipeWire does) plays silence for the whole cycle, which would cut the end of
    // the last tone.
    WriteSilence(schedule_.latency_frames());
    // Until the device says the tone has been heard; heard_by() bounds the wait for a device
    // that never says so.
    const auto bound = heard_by();
    WaitUntilPlayed(tone_end_frame_, bound);
    SleepUntil(std::min(bound, Clock::now() + kHeardMargin));
}

bool PcmStream::WriteAll(const std::int16_t* samples, snd_pcm_uframes_t frames) noexcept {
    while (frames > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), samples, frames);
        if (written < 0) {
            if (!Recover(static_cast<int>(written))) {
                return false;
            }
            continue;
        }
        samples += written;
        frames -= static_cast<snd_pcm_uframes_t>(written);
        written_ += written;
    }
    return true;
}

bool PcmStream::WriteSilence(std::int64_t frames) noexcept {
    while (frames > 0) {
        const auto piece = std::min(frames, buffer_frames_);
        std::fill_n(scratch_.get(), piece, std::int16_t{0});
        if (!WriteAll(scratch_.get(), static_cast<snd_pcm_uframes_t>(piece))) {
            return false;
        }
        frames -= piece;
    }
    return true;
}

bool PcmStream::Recover(int error) noexcept {
    if (in_recovery_) {
        return false;
    }
    switch (error) {
        case -EINTR:
            return true;  // nothing was lost: the call is made again
        case -EPIPE:
            ++underruns_;
            if (snd_pcm_prepare(pcm_.get()) < 0) {
                return false;
            }
            break;
        case -ESTRPIPE: {
            // Suspended: resumed once the device allows, else started again; either way it has
            // run dry meanwhile.
            const auto give_up = Clock::now() + kResumeAllowance;
            int resumed = 0;
            while ((resumed = snd_pcm_resume(pcm_.get())) == -EAGAIN && Clock::now() < give_up) {
                SleepUntil(Clock::now() + kResumePoll);
            }
            if (resumed < 0 && snd_pcm_prepare(pcm_.get()) < 0) {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    // Run dry: restarted behind fresh silence, the schedule tied to it anew.
    in_recovery_ = true;
    const bool primed = Prime();
    in_recovery_ = false;
    return primed;
}

bool PcmStream::Track() noexcept {
    snd_pcm_sframes_t delay = 0;
    const int error = snd_pcm_delay(pcm_.get(), &delay);
    if (error < 0) {
        return Recover(error);
    }
    const auto now = Clock::now();
    if (schedule_.RanDry(now, written_)) {
        // Behind its schedule by more than was queued (this process was stopped, say): the
        // stream has run dry, whether or not the device says so. It is started again as after
        // an underrun, rather than made up with what may be seconds of silence.
        ++underruns_;
        return snd_pcm_drop(pcm_.get()) >= 0 && snd_pcm_prepare(pcm_.get()) >= 0 && Prime();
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

double PcmStream::LagOf(snd_pcm_sframes_t delay, Clock::time_point now) const noexcept {
    return static_cast<double>(delay - (written_ - schedule_.FrameAt(now)));
}

bool PcmStream::WaitUntilPlayed(std::int64_t frames, Clock::time_point give_up,
                                int hangup_fd) noexcept {
    // The device's delay counts every frame written and not yet heard. Asked again when it
    // expects to have played them, and at least every few milliseconds.
    for (auto now = Clock::now(); now < give_up; now = Clock::now()) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_.get(), &delay) < 0) {
            return true;  // a failing device is judged by the caller's next check
        }
        const std::int64_t unplayed = frames - (written_ - delay);
        if (unplayed <= 0) {
            return true;
        }
        const auto wake = std::min(
            give_up, now + std::max<microseconds>(kPlayedPoll, schedule_.TimeFor(unplayed)));
        if (!SleepUnlessHungUp(wake, hangup_fd)) {
            return false;
        }
    }
    return true;
}

PcmStream::Wait PcmStream::WaitForRoom(std::int64_t wanted, std::int64_t& room,
                                       int hangup_fd) noexcept {
    for (;;) {
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_.get());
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
        room = std::max<std::int64_t>(
            0, std::min({static_cast<std::int64_t>(avail), in_time, buffer_frames_}));
        if (room >= wanted) {
            return Wait::kReady;
        }
        const auto wait = std::clamp(schedule_.TimeFor(wanted - room), microseconds{kPlayedPoll},
                                     schedule_.TimeFor(period_frames_));
        if (!SleepUnlessHungUp(now + wait, hangup_fd)) {
            return Wait::kHungUp;
        }
    }
}

PcmStream::Wait PcmStream::WaitUntilTaken(std::int64_t frames_left, Clock::time_point give_up,
                                          int hangup_fd) noexcept {
    for (;;) {
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_.get());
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
        if (!SleepUnlessHungUp(
                std::min(give_up, now + std::max(microseconds{2'000},
                                                 schedule_.TimeFor(held - frames_left))),
                hangup_fd)) {
            return Wait::kHungUp;
        }
    }
}

}  // namespace tonebeep
