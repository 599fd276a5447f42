#include "alsa_output.h"

#include <poll.h>

#include <cerrno>

#include "sleep_until.h"

namespace tonebeep {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr unsigned kPreferredRateHz = 48000;
// A suspended device is waited for this long to resume, in steps of the poll.
constexpr milliseconds kResumeAllowance{1000};
constexpr milliseconds kResumePoll{10};

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Waits up to `timeout` for `events` on `fd`, or its hang-up; true when either came.
bool PollFor(int fd, short events, milliseconds timeout) noexcept {
    pollfd watched{fd, events, 0};  // hang-ups are reported whatever is asked for
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) > 0 && watched.revents != 0;
}

}  // namespace

void SilenceAlsaErrors() noexcept {
    snd_lib_error_set_handler(&IgnoreAlsaError);
}

std::unique_ptr<AlsaOutput> AlsaOutput::Open(const char* device, microseconds buffer_time,
                                             microseconds period_time, int& error) noexcept {
    // The first ALSA call that fails says why: kept for the caller, as the stream is unusable.
    int failed_with = 0;
    const auto ok = [&failed_with](int result) {
        if (result < 0 && failed_with == 0) {
            failed_with = result;
        }
        return result >= 0;
    };
    const auto none = [&]() -> std::unique_ptr<AlsaOutput> {
        error = failed_with != 0 ? failed_with : -EINVAL;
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

    // The stream starts with its first write, the first tone or the silence ahead of it, and
    // stays running.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (!ok(snd_pcm_sw_params_current(pcm.get(), sw)) ||
        !ok(snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, 1)) ||
        !ok(snd_pcm_sw_params_set_avail_min(pcm.get(), sw, period_frames)) ||
        !ok(snd_pcm_sw_params(pcm.get(), sw))) {
        return none();
    }
    // snd_pcm_hw_params has prepared the stream, with these same software parameters (ALSA's
    // defaults). Preparing it again would make a sound server's plugin have the server create
    // the stream anew: a round trip of 10-15 ms more before the first sound, and work on both
    // sides.
    if (snd_pcm_state(pcm.get()) != SND_PCM_STATE_PREPARED && !ok(snd_pcm_prepare(pcm.get()))) {
        return none();
    }
    std::unique_ptr<AlsaOutput> output(
        new (std::nothrow) AlsaOutput(std::move(pcm), rate_hz, buffer_frames, period_frames));
    if (!output) {
        failed_with = -ENOMEM;
        return none();
    }
    return output;
}

std::int64_t AlsaOutput::Write(std::span<const std::int16_t> frames) noexcept {
    return snd_pcm_writei(pcm_.get(), frames.data(), frames.size());
}

int AlsaOutput::Delay(std::int64_t& frames) noexcept {
    snd_pcm_sframes_t delay = 0;
    const int error = snd_pcm_delay(pcm_.get(), &delay);
    frames = delay;
    return error;
}

std::int64_t AlsaOutput::Avail() noexcept {
    return snd_pcm_avail(pcm_.get());
}

OutputDevice::Recovery AlsaOutput::Recover(int error) noexcept {
    switch (error) {
        case -EINTR:
            return Recovery::kRetry;
        case -EPIPE:
            ++underruns_;
            return snd_pcm_prepare(pcm_.get()) < 0 ? Recovery::kFailed : Recovery::kRestart;
        case -ESTRPIPE: {
            // Suspended: resumed once the device allows, else started again; either way it has
            // run dry meanwhile.
            const auto give_up = Clock::now() + kResumeAllowance;
            int resumed = 0;
            while ((resumed = snd_pcm_resume(pcm_.get())) == -EAGAIN && Clock::now() < give_up) {
                tonebeep::SleepUntil(Clock::now() + kResumePoll);
            }
            if (resumed < 0 && snd_pcm_prepare(pcm_.get()) < 0) {
                return Recovery::kFailed;
            }
            return Recovery::kRestart;
        }
        default:
            return Recovery::kFailed;
    }
}

bool AlsaOutput::Restart() noexcept {
    return snd_pcm_drop(pcm_.get()) >= 0 && snd_pcm_prepare(pcm_.get()) >= 0;
}

bool AlsaOutput::SleepUntil(Clock::time_point at, int hangup_fd) noexcept {
    if (hangup_fd < 0) {
        tonebeep::SleepUntil(at);
        return true;
    }
    for (auto now = Clock::now(); now < at; now = Clock::now()) {
        if (PollFor(hangup_fd, 0, std::chrono::ceil<milliseconds>(at - now))) {
            return false;
        }
    }
    return true;
}

bool AlsaOutput::AwaitMessage(int fd, milliseconds timeout) noexcept {
    return PollFor(fd, POLLIN, timeout);
}

}  // namespace tonebeep
