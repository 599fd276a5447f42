#include "pulse_output.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tonebeep {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16NE, PulseOutput::kRateHz, 1};
constexpr std::int64_t kFrameBytes = 2;
// How long a fresh timing report is waited for before the last one is used.
constexpr milliseconds kTimingWait{50};
// The most descriptors libpulse's loop polls at once here (its socket and the ring buffer's two
// event fds); a loop with more is polled without the watched fd.
constexpr std::size_t kMostPolled = 16;

constexpr std::int64_t FramesIn(microseconds time) {
    return time.count() * PulseOutput::kRateHz / 1'000'000;
}

constexpr std::uint32_t BytesIn(microseconds time) {
    return static_cast<std::uint32_t>(FramesIn(time) * kFrameBytes);
}

// What a failure of libpulse's is in errno's terms: the worker tells no more than that.
int ErrnoOf(int pulse_error) {
    switch (pulse_error) {
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_INVALIDSERVER:
            return -ECONNREFUSED;
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY:
            return -EACCES;
        case PA_ERR_TIMEOUT:
            return -ETIMEDOUT;
        case PA_ERR_NOENTITY:
            return -ENOENT;
        case PA_ERR_BUSY:
            return -EBUSY;
        // The server ended the connection (PulseAudio, on a property list it refuses) or refused
        // a command (PipeWire's pulse server, likewise).
        case PA_ERR_CONNECTIONTERMINATED:
            return -ECONNRESET;
        case PA_ERR_PROTOCOL:
            return -EPROTO;
        default:
            return -EIO;
    }
}

constexpr bool HungUp(short revents) {
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Drops the reference to an operation whose end nobody waits for.
void Forget(pa_operation* operation) {
    if (operation != nullptr) {
        pa_operation_unref(operation);
    }
}

}  // namespace

void PulseOutput::ContextEnd::operator()(pa_context* context) const noexcept {
    pa_context_disconnect(context);
    pa_context_unref(context);
}

void PulseOutput::StreamEnd::operator()(pa_stream* stream) const noexcept {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

PulseOutput::~PulseOutput() {
    // The stream's end reaches the server before the connection closes.
    stream_.reset();
    Pump();
}

std::unique_ptr<PulseOutput> PulseOutput::Open(int hangup_fd, int& error) noexcept {
    std::unique_ptr<PulseOutput> output(new (std::nothrow) PulseOutput);
    if (!output) {
        error = -ENOMEM;
        return nullptr;
    }
    output->loop_.reset(pa_mainloop_new());
    if (!output->loop_) {
        error = -ENOMEM;
        return nullptr;
    }
    pa_mainloop_set_poll_func(output->loop_.get(), &PulseOutput::Poll, output.get());
    // A loop with nothing else to watch polls its own wake-up pipe alone: that is how the
    // server's descriptors are told from it later.
    pa_mainloop_iterate(output->loop_.get(), 0, nullptr);
    // The client's name and properties come from the environment the library gave the worker
    // (PULSE_PROP_OVERRIDE names the calling program), which libpulse reads itself; this name
    // stands in only where that says nothing.
    output->context_.reset(pa_context_new(pa_mainloop_get_api(output->loop_.get()), "tonebeep"));
    if (!output->context_) {
        error = -ENOMEM;
        return nullptr;
    }
    pa_context* context = output->context_.get();
    const auto failed = [&](int pulse_error) -> std::unique_ptr<PulseOutput> {
        error = ErrnoOf(pulse_error);
        return nullptr;
    };
    // Never starts a server: where none runs, the output is ALSA's.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return failed(pa_context_errno(context));
    }
    // Waits as long as the server takes, as ALSA's plugin does, but not for a program that is
    // gone.
    const auto wait_for = [&](auto&& settled) {
        short revents = 0;
        while (!settled()) {
            if (!output->Iterate(microseconds{-1}, hangup_fd, 0, revents) || HungUp(revents)) {
                return false;
            }
        }
        return true;
    };
    if (!wait_for([context] {
            return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                   pa_context_get_state(context) == PA_CONTEXT_READY;
        }) ||
        pa_context_get_state(context) != PA_CONTEXT_READY) {
        return failed(pa_context_errno(context));
    }

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, kMediaName);
    output->stream_.reset(
        pa_stream_new_with_proplist(context, nullptr, &kSpec, nullptr, properties));
    pa_proplist_free(properties);
    if (!output->stream_) {
        return failed(pa_context_errno(context));
    }
    pa_stream* stream = output->stream_.get();
    pa_stream_set_underflow_callback(stream, &PulseOutput::OnUnderflow, output.get());
    pa_stream_set_suspended_callback(stream, &PulseOutput::OnDoubt, output.get());
    pa_stream_set_moved_callback(stream, &PulseOutput::OnDoubt, output.get());
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = BytesIn(kTargetLength);
    attributes.prebuf = 0;
    attributes.minreq = BytesIn(kMinimumRequest);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    constexpr auto kFlags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream, nullptr, &attributes, kFlags, nullptr, nullptr) < 0) {
        return failed(pa_context_errno(context));
    }
    if (!wait_for([stream] {
            return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                   pa_stream_get_state(stream) == PA_STREAM_READY;
        }) ||
        pa_stream_get_state(stream) != PA_STREAM_READY) {
        return failed(pa_context_errno(context));
    }
    return output;
}

std::int64_t PulseOutput::buffer_frames() const noexcept {
    return FramesIn(kBufferTime);
}

std::int64_t PulseOutput::period_frames() const noexcept {
    return FramesIn(kWriteStep);
}

bool PulseOutput::Usable() const noexcept {
    return pa_context_get_state(context_.get()) == PA_CONTEXT_READY &&
           pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
}

std::int64_t PulseOutput::Write(std::span<const std::int16_t> frames) noexcept {
    Pump();
    if (!Usable() || pa_stream_write(stream_.get(), frames.data(), frames.size_bytes(), nullptr, 0,
                                     PA_SEEK_RELATIVE) < 0) {
        return -EIO;
    }
    written_ += static_cast<std::int64_t>(frames.size());
    heard_since_write_ = false;
    if (corked_) {
        corked_ = false;
        Forget(pa_stream_cork(stream_.get(), 0, nullptr, nullptr));
        AskTiming();  // the first report, for the delay to be read from as the stream plays
    }
    return static_cast<std::int64_t>(frames.size());
}

int PulseOutput::Delay(std::int64_t& frames) noexcept {
    Pump();
    if (!Usable()) {
        return -EIO;
    }
    if (const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        timing == nullptr) {
        AskTiming();
        AwaitTiming();
    } else if (timing->playing == 0) {
        AskTiming();  // as in Avail
    }
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_.get(), &latency, &negative) < 0) {
        frames = written_;  // no report yet: none of it has been heard
        return Usable() ? 0 : -EIO;
    }
    const auto delay = FramesIn(microseconds{static_cast<microseconds::rep>(latency)});
    frames = negative != 0 ? -delay : delay;
    return 0;
}

std::int64_t PulseOutput::Avail() noexcept {
    Pump();
    if (!Usable()) {
        return -EIO;
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
    if (timing == nullptr || timing->write_index_corrupt != 0 || timing->read_index_corrupt != 0) {
        return buffer_frames();  // nothing known to be held yet
    }
    // A report of the stream not playing is not run on by libpulse: the next one is asked for
    // at once (it comes in while the caller sleeps), so that what the server reads is seen.
    if (timing->playing == 0) {
        AskTiming();
    }
    std::int64_t held_bytes = timing->write_index - timing->read_index;
    pa_usec_t latency = 0;
    int negative = 0;
    // With its last report answered and the stream playing, what the server has read since is
    // libpulse's estimate from the clock; with a report asked for and not answered, the server
    // may be stuck, and only what it reported counts. A stream the server does not read yet (it
    // mixes so many at once, and this one waits its turn) is reported as not playing, and
    // libpulse's latency then leaves the sink's out: only the report says that nothing has been
    // taken from it.
    if (!timing_asked_ && timing->playing != 0 &&
        pa_stream_get_latency(stream_.get(), &latency, &negative) == 0) {
        const auto ahead = static_cast<std::int64_t>(negative != 0 ? 0 : latency) -
                           static_cast<std::int64_t>(timing->sink_usec);
        held_bytes = FramesIn(microseconds{ahead}) * kFrameBytes;
    }
    const std::int64_t held = std::max<std::int64_t>(0, held_bytes / kFrameBytes);
    return std::max<std::int64_t>(0, buffer_frames() - held);
}

void PulseOutput::Refresh() noexcept {
    Pump();
    if (!Usable()) {
        return;
    }
    // The server has spoken of its own accord since the last write, and said nothing of a
    // suspend or a move: it asks for data and hands back blocks only as it reads this stream,
    // so it is reading, and the estimate stands. A round trip for a report would cost both
    // processes a wake-up a tone. An estimate stands only on a report of the stream playing,
    // though: libpulse does not run one on from a report taken before the server began to read
    // (the first one, asked for with the uncork, often is), and a server that is reading would
    // be judged stuck.
    if (heard_since_write_ && !doubt_ && Playing()) {
        heard_since_write_ = false;
        return;
    }
    doubt_ = false;
    AskTiming();
    AwaitTiming();
}

bool PulseOutput::Playing() const noexcept {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
    return timing != nullptr && timing->playing != 0;
}

void PulseOutput::Settle() noexcept {
    Pump();
    if (Usable()) {
        AskTiming();
        AwaitTiming();
    }
}

bool PulseOutput::Drain(Clock::time_point give_up) noexcept {
    Pump();
    if (!Usable()) {
        return false;
    }
    drained_ = Drained::kPending;
    pa_operation* draining = pa_stream_drain(stream_.get(), &PulseOutput::OnDrained, this);
    if (draining == nullptr) {
        return false;
    }
    short revents = 0;
    for (auto now = Clock::now(); drained_ == Drained::kPending && Usable() && now < give_up;
         now = Clock::now()) {
        if (!Iterate(std::chrono::ceil<microseconds>(give_up - now), -1, 0, revents)) {
            break;
        }
    }
    if (drained_ == Drained::kPending) {
        pa_operation_cancel(draining);
    }
    pa_operation_unref(draining);
    return drained_ == Drained::kYes;
}

void PulseOutput::AskTiming() noexcept {
    if (!timing_asked_) {
        // Asked only where the request went out: a report that cannot come must not leave the
        // output judged by what the server last said.
        pa_operation* asked =
            pa_stream_update_timing_info(stream_.get(), &PulseOutput::OnTimingInfo, this);
        timing_asked_ = asked != nullptr;
        Forget(asked);
    }
}

void PulseOutput::AwaitTiming() noexcept {
    const auto give_up = Clock::now() + kTimingWait;
    short revents = 0;
    for (auto now = Clock::now(); timing_asked_ && Usable() && now < give_up; now = Clock::now()) {
        if (!Iterate(std::chrono::ceil<microseconds>(give_up - now), -1, 0, revents)) {
            return;
        }
    }
}

bool PulseOutput::Restart() noexcept {
    Pump();
    if (!Usable()) {
        return false;
    }
    Forget(pa_stream_flush(stream_.get(), nullptr, nullptr));
    return true;
}

bool PulseOutput::SleepUntil(Clock::time_point at, int hangup_fd) noexcept {
    short revents = 0;
    for (auto now = Clock::now(); now < at; now = Clock::now()) {
        if (!Iterate(std::chrono::ceil<microseconds>(at - now), hangup_fd, 0, revents)) {
            // The loop is gone: the output is judged failed by its next call; the wait goes on
            // with the hang-up alone.
            pollfd watched{hangup_fd, 0, 0};
            const auto wait = std::chrono::ceil<milliseconds>(at - now);
            revents = ::poll(&watched, hangup_fd < 0 ? 0 : 1, static_cast<int>(wait.count())) > 0
                          ? watched.revents
                          : 0;
        }
        if (HungUp(revents)) {
            return false;
        }
    }
    return true;
}

bool PulseOutput::AwaitMessage(int fd, milliseconds timeout) noexcept {
    const auto give_up = Clock::now() + timeout;
    short revents = 0;
    for (auto now = Clock::now(); now < give_up; now = Clock::now()) {
        if (!Iterate(std::chrono::ceil<microseconds>(give_up - now), fd, POLLIN, revents)) {
            pollfd watched{fd, POLLIN, 0};
            const auto wait = std::chrono::ceil<milliseconds>(give_up - now);
            return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
        }
        if (revents != 0) {
            return true;
        }
    }
    return false;
}

bool PulseOutput::Iterate(microseconds timeout, int fd, short events, short& revents) noexcept {
    watched_fd_ = fd;
    watched_events_ = events;
    watched_revents_ = 0;
    pa_mainloop* loop = loop_.get();
    const int timeout_us =
        timeout.count() < 0
            ? -1
            : static_cast<int>(std::min<microseconds::rep>(timeout.count(), 60'000'000));
    const bool ran = pa_mainloop_prepare(loop, timeout_us) >= 0 && pa_mainloop_poll(loop) >= 0 &&
                     pa_mainloop_dispatch(loop) >= 0;
    watched_fd_ = -1;
    revents = watched_revents_;
    return ran;
}

void PulseOutput::Pump() noexcept {
    if (!loop_) {
        return;
    }
    while (pa_mainloop_iterate(loop_.get(), 0, nullptr) > 0) {
    }
}

int PulseOutput::Poll(pollfd* fds, unsigned long count, int timeout_ms, void* self) noexcept {
    auto* output = static_cast<PulseOutput*>(self);
    if (output->watched_fd_ < 0 || count >= kMostPolled) {
        const int ready = ::poll(fds, count, timeout_ms);
        output->NoteServer(fds, count);
        return ready;
    }
    std::array<pollfd, kMostPolled> all{};
    std::copy_n(fds, count, all.begin());
    all[count] = {output->watched_fd_, output->watched_events_, 0};
    int ready = ::poll(all.data(), count + 1, timeout_ms);
    for (unsigned long i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
    }
    output->NoteServer(fds, count);
    output->watched_revents_ = all[count].revents;
    if (ready > 0 && all[count].revents != 0) {
        --ready;
    }
    return ready;
}

void PulseOutput::NoteServer(const pollfd* fds, unsigned long count) noexcept {
    if (wakeup_fd_ < 0 && count == 1) {
        wakeup_fd_ = fds[0].fd;
        return;
    }
    for (unsigned long i = 0; i < count; ++i) {
        if (fds[i].fd != wakeup_fd_ && fds[i].revents != 0) {
            heard_since_write_ = true;
        }
    }
}

void PulseOutput::OnUnderflow(pa_stream*, void* self) noexcept {
    auto* output = static_cast<PulseOutput*>(self);
    ++output->underruns_;
    output->doubt_ = true;
}

void PulseOutput::OnDoubt(pa_stream*, void* self) noexcept {
    auto* output = static_cast<PulseOutput*>(self);
    output->doubt_ = true;
    // The estimate runs on from the last report: on another sink, or after a suspend, it is
    // rebased on a new one as soon as the server answers.
    output->AskTiming();
}

void PulseOutput::OnDrained(pa_stream*, int success, void* self) noexcept {
    static_cast<PulseOutput*>(self)->drained_ = success != 0 ? Drained::kYes : Drained::kNo;
}

void PulseOutput::OnTimingInfo(pa_stream*, int, void* self) noexcept {
    auto* output = static_cast<PulseOutput*>(self);
    output->timing_asked_ = false;
}

}  // namespace tonebeep
