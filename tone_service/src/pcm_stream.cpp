#include "pcm_stream.h"

#include <time.h>

#include <algorithm>
#include <array>

#include "tone_synth.h"

namespace tone_service {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kDeviceName = "default";
constexpr std::uint32_t kPreferredRateHz = 48000;
// Small enough that a tone starts soon after it is asked for, large enough that a busy machine
// or a sound server's scheduling does not starve the stream.
constexpr microseconds kPeriodTime{10'000};
constexpr microseconds kBufferTime{80'000};
// Silence kept queued between tones: the delay from a request to the tone being heard.
constexpr microseconds kTargetQueueTime{30'000};
// How long a stream may take beyond its own queue before it counts as stuck.
constexpr milliseconds kStallAllowance{250};
constexpr std::size_t kChunkFrames = 480;

snd_pcm_uframes_t FramesFor(microseconds time, std::uint32_t rate_hz) {
    return static_cast<snd_pcm_uframes_t>(static_cast<std::uint64_t>(time.count()) * rate_hz /
                                          1'000'000);
}

microseconds TimeFor(snd_pcm_sframes_t frames, std::uint32_t rate_hz) {
    return microseconds{static_cast<std::int64_t>(frames) * 1'000'000 / rate_hz};
}

void SleepFor(microseconds time) {
    timespec request{};
    request.tv_sec = static_cast<time_t>(time.count() / 1'000'000);
    request.tv_nsec = static_cast<long>(time.count() % 1'000'000 * 1000);
    while (nanosleep(&request, &request) != 0) {
    }
}

}  // namespace

std::unique_ptr<PcmStream> PcmStream::Open() noexcept {
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, kDeviceName, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        return nullptr;
    }
    PcmHandle pcm(raw);

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate_hz = kPreferredRateHz;
    auto buffer_us = static_cast<unsigned>(kBufferTime.count());
    auto period_us = static_cast<unsigned>(kPeriodTime.count());
    if (snd_pcm_hw_params_any(pcm.get(), hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(pcm.get(), hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_resample(pcm.get(), hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate_hz, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw, &buffer_us, nullptr) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, nullptr) < 0 ||
        snd_pcm_hw_params(pcm.get(), hw) < 0) {
        return nullptr;
    }
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_uframes_t buffer_frames = 0;
    if (snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr) < 0 ||
        snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames) < 0 || rate_hz == 0) {
        return nullptr;
    }

    std::unique_ptr<PcmStream> stream(new (std::nothrow)
                                          PcmStream(std::move(pcm), rate_hz, buffer_frames));
    if (!stream) {
        return nullptr;
    }
    stream->target_queue_frames_ =
        std::min(FramesFor(kTargetQueueTime, rate_hz), buffer_frames - period_frames);

    // The stream starts once the silence ahead of the first tone is queued, and stays running.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(stream->pcm_.get(), sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(stream->pcm_.get(), sw,
                                              stream->target_queue_frames_) < 0 ||
        snd_pcm_sw_params_set_avail_min(stream->pcm_.get(), sw, period_frames) < 0 ||
        snd_pcm_sw_params(stream->pcm_.get(), sw) < 0 || snd_pcm_prepare(stream->pcm_.get()) < 0 ||
        !stream->KeepFed()) {
        return nullptr;
    }
    return stream;
}

PcmStream::PcmStream(PcmHandle pcm, std::uint32_t rate_hz, snd_pcm_uframes_t buffer_frames) noexcept
    : pcm_(std::move(pcm)),
      rate_hz_(rate_hz),
      buffer_frames_(static_cast<snd_pcm_sframes_t>(buffer_frames)),
      target_queue_frames_(buffer_frames / 2) {}

std::chrono::milliseconds PcmStream::feed_interval() const noexcept {
    // Wake often enough that the queue never falls below a third of its target.
    return std::max(milliseconds{1},
                    std::chrono::duration_cast<milliseconds>(TimeFor(
                        static_cast<snd_pcm_sframes_t>(target_queue_frames_ / 3), rate_hz_)));
}

ToneResult PcmStream::PlayTone(std::uint32_t frequency_hz, milliseconds duration) noexcept {
    if (static_cast<std::uint64_t>(frequency_hz) * 2 >= rate_hz_) {
        return ToneResult::kUnrenderable;
    }
    // What is queued now is heard before the tone; the tone counts as played once its own
    // last sample is that far from the listener.
    const snd_pcm_sframes_t lead_frames = QueuedFrames();
    if (lead_frames < 0) {
        return ToneResult::kDeviceFailed;
    }
    ToneSynth synth(frequency_hz, duration, rate_hz_);
    std::array<std::int16_t, kChunkFrames> chunk{};
    while (synth.frames_left() > 0) {
        const std::size_t frames = synth.Fill(chunk);
        if (!WriteAll(chunk.data(), frames)) {
            return ToneResult::kDeviceFailed;
        }
    }
    const auto give_up = steady_clock::now() + kStallAllowance +
                         TimeFor(static_cast<snd_pcm_sframes_t>(synth.total_frames()), rate_hz_);
    if (!WaitUntilQueuedAtMost(lead_frames, give_up)) {
        return ToneResult::kDeviceFailed;
    }
    return ToneResult::kPlayed;
}

bool PcmStream::KeepFed() noexcept {
    const snd_pcm_sframes_t queued = QueuedFrames();
    if (queued < 0) {
        return false;
    }
    const auto target = static_cast<snd_pcm_sframes_t>(target_queue_frames_);
    return queued >= target || WriteSilence(static_cast<snd_pcm_uframes_t>(target - queued));
}

void PcmStream::Finish() noexcept {
    const snd_pcm_sframes_t queued = QueuedFrames();
    if (queued > 0) {
        WaitUntilQueuedAtMost(0, steady_clock::now() + kStallAllowance + TimeFor(queued, rate_hz_));
    }
}

bool PcmStream::WriteAll(const std::int16_t* samples, snd_pcm_uframes_t frames) noexcept {
    while (frames > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), samples, frames);
        if (written < 0) {
            // An underrun is recoverable: the stream is prepared again and restarts by itself.
            if (snd_pcm_recover(pcm_.get(), static_cast<int>(written), 1) < 0) {
                return false;
            }
            continue;
        }
        samples += written;
        frames -= static_cast<snd_pcm_uframes_t>(written);
    }
    return true;
}

bool PcmStream::WriteSilence(snd_pcm_uframes_t frames) noexcept {
    static constexpr std::array<std::int16_t, kChunkFrames> kSilence{};
    while (frames > 0) {
        const auto piece = std::min<snd_pcm_uframes_t>(frames, kSilence.size());
        if (!WriteAll(kSilence.data(), piece)) {
            return false;
        }
        frames -= piece;
    }
    return true;
}

snd_pcm_sframes_t PcmStream::QueuedFrames() noexcept {
    if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED) {
        // Not started yet, so no delay to ask for (the pulse route refuses): what is
        // queued is what has been written.
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_.get());
        return avail < 0 ? -1 : std::max<snd_pcm_sframes_t>(0, buffer_frames_ - avail);
    }
    snd_pcm_sframes_t delay = 0;
    int error = snd_pcm_delay(pcm_.get(), &delay);
    if (error < 0) {
        // After an underrun nothing is queued; anything else means the stream is gone.
        if (snd_pcm_recover(pcm_.get(), error, 1) < 0) {
            return -1;
        }
        return 0;
    }
    return std::max<snd_pcm_sframes_t>(delay, 0);
}

bool PcmStream::WaitUntilQueuedAtMost(snd_pcm_sframes_t frames,
                                      steady_clock::time_point give_up) noexcept {
    for (;;) {
        const snd_pcm_sframes_t queued = QueuedFrames();
        if (queued < 0) {
            return false;
        }
        if (queued <= frames) {
            return true;
        }
        if (steady_clock::now() >= give_up) {
            return false;
        }
        // Sleep until the queue should have reached its mark; the next reading corrects any
        // error in the estimate.
        SleepFor(std::max(microseconds{200}, TimeFor(queued - frames, rate_hz_)));
    }
}

}  // namespace tone_service
