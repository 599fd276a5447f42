// What a tone stream (tone_stream.h) needs of the output it plays on: a queue of frames that
// the output takes at its own rate, its reports of how much it holds, and a way to sleep that
// keeps the output's own I/O going. ALSA (alsa_output.h) and a PulseAudio server spoken to
// directly (pulse_output.h) each give it; the timing, the first-tone policy and the rules for a
// stuck or run-dry stream stay in the stream, the same for both.
//
// Errors are negative errno values, as ALSA's calls return them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace tonebeep {

class OutputDevice {
  public:
    using Clock = std::chrono::steady_clock;
    // What became of an error of the device's.
    enum class Recovery : std::uint8_t {
        kRetry,    // nothing was lost: the call is made again
        kRestart,  // the queue ran dry (or was suspended): start again behind fresh silence
        kFailed,   // the output is unusable
    };

    OutputDevice() = default;
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;
    virtual ~OutputDevice() = default;

    [[nodiscard]] virtual std::uint32_t rate_hz() const noexcept = 0;
    // The most it holds, and its granule: the step in which it takes data.
    [[nodiscard]] virtual std::int64_t buffer_frames() const noexcept = 0;
    [[nodiscard]] virtual std::int64_t period_frames() const noexcept = 0;

    // Queues mono frames; returns how many it took, or an error. It plays from its first write
    // on (the write that starts it starts the stream).
    virtual std::int64_t Write(std::span<const std::int16_t> frames) noexcept = 0;
    // Frames written and not yet heard, the output's own latency included.
    virtual int Delay(std::int64_t& frames) noexcept = 0;
    // How many frames it would take now: its room less what it holds. Where the output reports
    // what it holds only when asked, as of the last Refresh.
    virtual std::int64_t Avail() noexcept = 0;
    // Asks the output afresh how much it has taken, for a judgement that it is stuck.
    virtual void Refresh() noexcept {}
    // Asks the output afresh for its delay, for the stream's end, where its reports are
    // otherwise estimates.
    virtual void Settle() noexcept {}
    // Waits until the output itself says that everything written has been heard, up to
    // `give_up`; false where it cannot say (ALSA's delay is the word there), failed, or did not
    // say so in time.
    virtual bool Drain(Clock::time_point /*give_up*/) noexcept { return false; }
    virtual Recovery Recover(int error) noexcept = 0;
    // Drops what is queued, ready to start again with the next write.
    virtual bool Restart() noexcept = 0;
    // How often the output itself has reported running dry.
    [[nodiscard]] virtual int underruns() const noexcept = 0;

    // Sleeps until `at` unless the peer of `hangup_fd` (when not -1) hangs up first (false
    // then), doing the output's own I/O meanwhile.
    virtual bool SleepUntil(Clock::time_point at, int hangup_fd) noexcept = 0;
    // Waits up to `timeout` for `fd` to have a message to read or to hang up (true), doing the
    // output's own I/O meanwhile.
    virtual bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept = 0;
};

}  // namespace tonebeep
