// An ALSA output ("default" unless named), opened for a mono 16-bit stream that is kept running
// between tones: its set-up, its I/O and its recovery from an underrun or a suspend.
#pragma once

#include <alsa/asoundlib.h>

#include <chrono>
#include <memory>

#include "output_device.h"

namespace tonebeep {

// libasound prints its own error lines unless told otherwise; the tone service prints nothing.
void SilenceAlsaErrors() noexcept;

class AlsaOutput final : public OutputDevice {
  public:
    // ALSA's own choice of output: a sound server's plugin where there is one, else the card.
    static constexpr const char* kDefaultDevice = "default";
    // The device's own granule: through a sound server, how often it asks for data, how far
    // ahead it renders (PulseAudio) and the length of the graph's cycle (PipeWire, which runs
    // every client at the shortest cycle any of them asks for). Short cycles cost every process
    // on the path a wake-up each, and PipeWire on a busy machine drops out on cycles of 10 ms.
    static constexpr std::chrono::microseconds kPeriodTime{100'000};

    // Opens and sets up `device` with about these buffer and period times; nullptr when it
    // cannot, with the (negative) ALSA error of the call that failed in `error`.
    static std::unique_ptr<AlsaOutput> Open(const char* device,
                                            std::chrono::microseconds buffer_time,
                                            std::chrono::microseconds period_time,
                                            int& error) noexcept;

    [[nodiscard]] std::uint32_t rate_hz() const noexcept override { return rate_hz_; }
    [[nodiscard]] std::int64_t buffer_frames() const noexcept override { return buffer_frames_; }
    [[nodiscard]] std::int64_t period_frames() const noexcept override { return period_frames_; }
    std::int64_t Write(std::span<const std::int16_t> frames) noexcept override;
    int Delay(std::int64_t& frames) noexcept override;
    std::int64_t Avail() noexcept override;
    Recovery Recover(int error) noexcept override;
    bool Restart() noexcept override;
    [[nodiscard]] int underruns() const noexcept override { return underruns_; }
    bool SleepUntil(Clock::time_point at, int hangup_fd) noexcept override;
    bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept override;

  private:
    struct PcmCloser {
        // Whatever is still queued is dropped, not played out: the stream is closed when its
        // sound has been heard, or when the program is gone.
        void operator()(snd_pcm_t* pcm) const noexcept {
            snd_pcm_drop(pcm);
            snd_pcm_close(pcm);
        }
    };
    using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

    AlsaOutput(PcmHandle pcm, std::uint32_t rate_hz, snd_pcm_uframes_t buffer_frames,
               snd_pcm_uframes_t period_frames) noexcept
        : pcm_(std::move(pcm)),
          rate_hz_(rate_hz),
          buffer_frames_(static_cast<std::int64_t>(buffer_frames)),
          period_frames_(static_cast<std::int64_t>(period_frames)) {}

    PcmHandle pcm_;
    std::uint32_t rate_hz_;
    std::int64_t buffer_frames_;
    std::int64_t period_frames_;
    int underruns_ = 0;
};

}  // namespace tonebeep
