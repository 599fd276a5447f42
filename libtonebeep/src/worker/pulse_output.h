// A stream on a sound server that speaks PulseAudio's protocol (PulseAudio, or PipeWire through
// its pulse server), spoken to through libpulse's asynchronous API on a main loop that this
// process polls itself, together with the socket it watches: no thread of libpulse's runs.
//
// The buffer is shaped so that the server asks rarely: a target length and a minimum request
// as long as the stream's lead allows, and no request callback at all, since each tone goes out
// in one write when it is asked for. The stream starts corked and plays from its first write;
// with no prebuffering it never stops for want of data (the server plays silence and the frames
// that come too late are dropped), so the frame count stays tied to the clock.
//
// What the server holds is known from its timing reports, which it sends only when asked: in
// between, libpulse estimates it from the clock. The judgement that the stream is stuck asks for
// a report only where the server has sent nothing of its own since the last write (it asks for
// data and hands back shared blocks as it reads the stream), or told of a suspend, a move or an
// underflow; a report asked for and not answered leaves only what the server last said.
#pragma once

#include <poll.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "output_device.h"
#include "stream_timing.h"

namespace tonebeep {

class PulseOutput final : public OutputDevice {
  public:
    static constexpr std::uint32_t kRateHz = 48000;
    // The server keeps about this much queued, and asks for more once this much has been
    // played: long, as each tone and the silence before it go out in one write, so that it asks
    // about once in two tones of the sweep. Without early requests the sink's own latency is
    // the difference less the request again (200 ms), within the lead.
    static constexpr std::chrono::microseconds kTargetLength{2'000'000};
    static constexpr std::chrono::microseconds kMinimumRequest{900'000};
    static_assert(kTargetLength - 2 * kMinimumRequest < kStreamLatency);
    // The stream's own bound on what it writes ahead of the listener, and the step in which a
    // tone longer than that goes out (the room it keeps free for it).
    static constexpr std::chrono::microseconds kBufferTime{kStreamBufferTime};
    static constexpr std::chrono::microseconds kWriteStep{220'000};
    static_assert(kBufferTime - kWriteStep >= kStreamLatency);
    // The media.name the server shows for the stream.
    static constexpr const char* kMediaName = "Beep tones";

    // Connects to the server that libpulse finds (PULSE_SERVER, the user's runtime folder, an
    // X11 property) and creates the stream; nullptr when no server answers or it refuses the
    // stream, with a negative errno in `error` (-ECONNREFUSED where no server answered, and only
    // there). While it waits for the server it watches `hangup_fd`: when its peer hangs up it
    // gives up.
    static std::unique_ptr<PulseOutput> Open(int hangup_fd, int& error) noexcept;
    ~PulseOutput() override;

    [[nodiscard]] std::uint32_t rate_hz() const noexcept override { return kRateHz; }
    [[nodiscard]] std::int64_t buffer_frames() const noexcept override;
    [[nodiscard]] std::int64_t period_frames() const noexcept override;
    std::int64_t Write(std::span<const std::int16_t> frames) noexcept override;
    int Delay(std::int64_t& frames) noexcept override;
    std::int64_t Avail() noexcept override;
    void Refresh() noexcept override;
    void Settle() noexcept override;
    // The server's drain: it answers once it has played the stream out.
    bool Drain(Clock::time_point give_up) noexcept override;
    Recovery Recover(int) noexcept override { return Recovery::kFailed; }
    bool Restart() noexcept override;
    [[nodiscard]] int underruns() const noexcept override { return underruns_; }
    bool SleepUntil(Clock::time_point at, int hangup_fd) noexcept override;
    bool AwaitMessage(int fd, std::chrono::milliseconds timeout) noexcept override;

  private:
    struct LoopFree {
        void operator()(pa_mainloop* loop) const noexcept { pa_mainloop_free(loop); }
    };
    struct ContextEnd {
        void operator()(pa_context* context) const noexcept;
    };
    struct StreamEnd {
        // Whatever is still queued is dropped with the stream, as with ALSA's.
        void operator()(pa_stream* stream) const noexcept;
    };

    PulseOutput() = default;
    // One pass of the main loop: waits up to `timeout` (forever if negative) for the server,
    // or for `events` or a hang-up on `fd` (when not -1), and dispatches what came. Returns
    // the revents of `fd`; false when the loop itself failed.
    bool Iterate(std::chrono::microseconds timeout, int fd, short events, short& revents) noexcept;
    // Dispatches whatever the server has sent, without waiting.
    void Pump() noexcept;
    // Asks for a timing report, unless one is on its way; waits a little for it.
    void AskTiming() noexcept;
    void AwaitTiming() noexcept;
    // Notes whether any of the server's descriptors among `fds` had something to read.
    void NoteServer(const pollfd* fds, unsigned long count) noexcept;
    [[nodiscard]] bool Usable() const noexcept;
    // Whether the server's last timing report has the stream playing, which is what libpulse's
    // estimate runs on from.
    [[nodiscard]] bool Playing() const noexcept;
    static int Poll(pollfd* fds, unsigned long count, int timeout_ms, void* self) noexcept;
    static void OnUnderflow(pa_stream*, void* self) noexcept;
    static void OnTimingInfo(pa_stream*, int success, void* self) noexcept;
    static void OnDrained(pa_stream*, int success, void* self) noexcept;
    static void OnDoubt(pa_stream*, void* self) noexcept;

    std::unique_ptr<pa_mainloop, LoopFree> loop_;
    std::unique_ptr<pa_context, ContextEnd> context_;
    std::unique_ptr<pa_stream, StreamEnd> stream_;
    // The fd that the next poll of the loop watches as well, and what it reported.
    int watched_fd_ = -1;
    short watched_events_ = 0;
    short watched_revents_ = 0;
    // The loop's own wake-up pipe, which the poll reports whenever libpulse has work queued.
    int wakeup_fd_ = -1;
    bool corked_ = true;
    bool timing_asked_ = false;
    // The drain's answer: none yet, drained, or refused.
    enum class Drained : std::uint8_t { kPending, kYes, kNo } drained_ = Drained::kPending;
    bool heard_since_write_ = false;
    bool doubt_ = false;
    std::int64_t written_ = 0;
    int underruns_ = 0;
};

}  // namespace tonebeep
