// One open playback stream on ALSA's "default" device, kept running between tones.
//
// Between tones the stream is topped up with silence to a small, steady queue, so that a tone
// written on request starts after a known delay; a tone is reported played once its last sample
// is exactly that delay away from the listener. The time from one request to the next is then
// the time from one onset to the next, and nothing accumulates over a sweep.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tone_service {

enum class ToneResult : std::uint8_t {
    kPlayed,
    kUnrenderable,  // the device works but cannot carry this frequency
    kDeviceFailed,  // the stream is unusable and must be reopened
};

class PcmStream {
  public:
    // Opens and configures the stream; returns nullptr when there is no usable device.
    static std::unique_ptr<PcmStream> Open() noexcept;

    ToneResult PlayTone(std::uint32_t frequency_hz, std::chrono::milliseconds duration) noexcept;
    // Tops the queue up with silence; false when the stream has failed.
    bool KeepFed() noexcept;
    // Lets what is queued reach the listener, within a bound.
    void Finish() noexcept;

    [[nodiscard]] std::chrono::milliseconds feed_interval() const noexcept;

  private:
    struct PcmCloser {
        void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
    };
    using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

    PcmStream(PcmHandle pcm, std::uint32_t rate_hz, snd_pcm_uframes_t buffer_frames) noexcept;

    bool WriteAll(const std::int16_t* samples, snd_pcm_uframes_t frames) noexcept;
    bool WriteSilence(snd_pcm_uframes_t frames) noexcept;
    // Frames written but not yet heard; negative on failure.
    snd_pcm_sframes_t QueuedFrames() noexcept;
    bool WaitUntilQueuedAtMost(snd_pcm_sframes_t frames,
                               std::chrono::steady_clock::time_point give_up) noexcept;

    PcmHandle pcm_;
    std::uint32_t rate_hz_;
    snd_pcm_sframes_t buffer_frames_;
    snd_pcm_uframes_t target_queue_frames_;
};

}  // namespace tone_service
