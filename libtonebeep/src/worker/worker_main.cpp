// tonebeep-worker: the library's device work, in a process of its own (see worker_link.h).
// Started by the service with its socket at fd 3 and /dev/null at 0..2, and no arguments.
// Usage by hand: tonebeep-worker --probe-output
//   exits 0 when the output a tone would play on here accepts its stream, chosen and opened
//   exactly as for a tone, 1 otherwise; prints nothing (scripts/run asks it whether the sweep
//   can be heard here).
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "alsa_output.h"
#include "output_choice.h"
#include "pc_speaker.h"
#include "speaker_player.h"
#include "stream_timing.h"
#include "tone_player.h"
#include "worker_protocol.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tonebeep::kWorkerSocketFd;
using tonebeep::TonePlayer;

// A worker with nothing to do for this long, and its last tone heard, closes its stream, so an
// idle program does not hold the device; the next tone opens it again.
constexpr milliseconds kIdleCloseAfter{1000};
// A sound server that many programs reach at once refuses some of their connections for a
// moment, and a card another program holds is busy for a moment: the worker's first open is
// tried again, a little later each time, for this long. (ALSA's pulse plugin says "refused" for
// a server that is not there at all too, so only the first open waits.)
constexpr milliseconds kFirstOpenRetries{tonebeep::kOpenRetryAllowance};
constexpr milliseconds kFirstRetryAfter{10};
constexpr milliseconds kLongestRetryWait{80};

// The one argument that asks for the probe instead of the service: explicit, so that a worker
// the library starts never probes.
constexpr std::string_view kProbeOutputOption = "--probe-output";

bool MayPassSoon(int error) noexcept {
    return error == -ECONNREFUSED || error == -EBUSY || error == -EAGAIN;
}

// The speaker the worker has open, for the signal handler below; -1 when none.
volatile sig_atomic_t speaker_fd = -1;

// A worker told to end (SIGTERM, SIGHUP) turns the speaker off first: left on, it would sound
// until the next tone of any program. Only a write, which a handler may make.
extern "C" void EndWithSpeakerOff(int signal_number) {
    if (const int fd = speaker_fd; fd >= 0) {
        tonebeep::SetSpeakerTone(fd, 0);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Opens the output; the first one of the worker's life is tried again while the error is one
// that may pass, until it opens or kFirstOpenRetries have gone by. A default request that no
// ALSA output takes plays on the PC speaker where there is one.
std::unique_ptr<TonePlayer> OpenPlayer(std::chrono::microseconds lead, bool first,
                                       const char* output, tonebeep::OutputUsed& used,
                                       int& error) noexcept {
    const auto give_up = steady_clock::now() + kFirstOpenRetries;
    auto wait = kFirstRetryAfter;
    for (;;) {
        auto stream = tonebeep::OpenOutput(output, lead, kWorkerSocketFd, used, error);
        if (!stream && output[0] == '\0' && used != tonebeep::OutputUsed::kServer &&
            (!first || !MayPassSoon(error) || steady_clock::now() + wait > give_up)) {
            stream = tonebeep::OpenFallbackSpeaker(used, error);
        }
        if (stream || !first || !MayPassSoon(error) || steady_clock::now() + wait > give_up) {
            return stream;
        }
        pollfd program{kWorkerSocketFd, 0, 0};  // a hang-up is reported whatever is asked for
        if (::poll(&program, 1, static_cast<int>(wait.count())) > 0) {
            return nullptr;  // the program is gone
        }
        wait = std::min(wait * 2, kLongestRetryWait);
    }
}

// Only the socket and the standard streams stay open: a host's pipe must see its end when the
// host closes it, not be held open by the worker. close_range is missing before Linux 5.9 and
// some container filters refuse it.
void CloseInheritedFds() noexcept {
    constexpr int kFirstOther = kWorkerSocketFd + 1;
    if (::close_range(kFirstOther, ~0U, 0) == 0) {
        return;
    }
    if (DIR* listing = ::opendir("/proc/self/fd"); listing != nullptr) {
        const int own = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const int fd = std::atoi(entry->d_name);
            if (fd >= kFirstOther && fd != own) {
                ::close(fd);
            }
        }
        ::closedir(listing);
        return;
    }
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = kFirstOther; fd < last; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

bool Reply(const tonebeep::WorkerReply& reply) noexcept {
    return ::send(kWorkerSocketFd, &reply, sizeof reply, MSG_NOSIGNAL) == sizeof reply;
}

// Serves requests until the program finishes or its end of the socket closes.
void Serve() noexcept {
    // The signal handler forgets the speaker before its fd closes, on every way out of here:
    // the destructor's body runs before the member's.
    struct HeldPlayer {
        std::unique_ptr<TonePlayer> player;
        HeldPlayer() = default;
        HeldPlayer(const HeldPlayer&) = delete;
        HeldPlayer& operator=(const HeldPlayer&) = delete;
        ~HeldPlayer() { speaker_fd = -1; }
    } held;
    std::unique_ptr<TonePlayer>& stream = held.player;
    const auto close_output = [&stream] {
        speaker_fd = -1;
        stream.reset();
    };
    auto used = tonebeep::OutputUsed::kNone;
    // How far the program's timeline runs ahead of the listener: the latency of its streams,
    // which a stream opened for a tone with a place in time keeps.
    auto lead = tonebeep::kStreamLatency;
    auto last_request = steady_clock::now();
    bool opened_before = false;
    // The output the stream plays on, as the request named it.
    std::array<char, tonebeep::kOutputNameSize> stream_output{};
    for (;;) {
        bool asked = true;
        if (stream) {
            asked = stream->AwaitMessage(kWorkerSocketFd, stream->feed_interval());
        } else {
            pollfd ready{kWorkerSocketFd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
        }
        if (!asked) {
            const auto now = steady_clock::now();
            if (now - last_request >= kIdleCloseAfter && now >= stream->heard_by()) {
                // The last tone has been heard and only silence is queued: closed with no wait,
                // so a tone asked for meanwhile is not held up.
                close_output();
            } else if (!stream->KeepFed()) {
                close_output();
            }
            continue;
        }
        tonebeep::WorkerRequest request{};
        if (::recv(kWorkerSocketFd, &request, sizeof request, 0) != sizeof request) {
            return;  // the program is gone (killed, interrupted): the stream is dropped
        }
        if (request.kind == tonebeep::RequestKind::kFinish) {
            if (stream) {
                stream->Finish();
                close_output();  // closed at the device before the program is told
            }
            Reply({tonebeep::ReplyKind::kDone, 0, 0});
            return;
        }
        tonebeep::WorkerReply reply{tonebeep::ReplyKind::kTone, 0, 0};
        request.output[sizeof request.output - 1] = '\0';
        if (stream && std::strcmp(request.output, stream_output.data()) != 0) {
            stream->Finish();  // the tones on the other output are heard out first
            close_output();
        }
        if (!stream) {
            int error = -EINVAL;
            used = tonebeep::OutputUsed::kNone;
            if (tonebeep::IsOutputName(request.output)) {
                std::memcpy(stream_output.data(), request.output, stream_output.size());
                stream = OpenPlayer(lead, !opened_before, request.output, used, error);
                opened_before = true;
                if (const auto* speaker = dynamic_cast<tonebeep::SpeakerPlayer*>(stream.get())) {
                    speaker_fd = speaker->fd();
                }
            }
            if (!stream) {
                reply.error = tonebeep::DeviceError::kNoDevice;
                reply.system_error = -error;
                reply.output = used;
            }
        }
        auto end_at = steady_clock::now();
        if (stream) {
            std::optional<steady_clock::time_point> start_at;
            if (request.placement != tonebeep::Placement::kAtOnce) {
                start_at = tonebeep::FromEpochNs(request.start_ns);
            }
            const auto result =
                stream->PlayTone(request.frequency_hz, milliseconds{request.duration_ms}, start_at,
                                 end_at, kWorkerSocketFd, request.volume_percent);
            // The speaker's lead is its own: a stream opened after it keeps the lead of the
            // stream before.
            if (!tonebeep::IsSpeaker(used)) {
                lead = stream->latency();
            }
            reply.rate_hz = stream->rate_hz();
            reply.output = used;
            switch (result) {
                case tonebeep::ToneResult::kAbandoned:
                    return;  // the program is gone: the stream is dropped with what it still holds
                case tonebeep::ToneResult::kPlayed:
                    reply.value = 1;
                    break;
                case tonebeep::ToneResult::kUnrenderable:
                    reply.error = tonebeep::DeviceError::kUnrenderable;
                    break;
                case tonebeep::ToneResult::kDeviceFailed:
                    reply.error = tonebeep::DeviceError::kFailed;
                    close_output();  // reopened on the next request
                    break;
            }
        }
        last_request = steady_clock::now();
        reply.end_ns = tonebeep::SinceEpochNs(end_at);
        if (!Reply(reply)) {
            return;
        }
    }
}

// 0 when the output a default tone plays on opens here, opened as for a tone; 1 otherwise.
int ProbeOutput() noexcept {
    tonebeep::SilenceAlsaErrors();
    auto used = tonebeep::OutputUsed::kNone;
    int error = 0;
    return tonebeep::OpenOutput("", tonebeep::kStreamLatency, -1, used, error) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == kProbeOutputOption) {
        return ProbeOutput();
    }
    // Not the program's child: the process it started exits here, so the program can reap it at
    // once, and a host that waits for every child of its own never waits for the worker.
    const pid_t worker = ::fork();
    if (worker > 0) {
        ::_exit(0);
    }
    if (worker < 0) {
        // No worker can be had (a process limit): the program hears the socket close and goes
        // on without it.
        return 1;
    }
    CloseInheritedFds();
    // Ctrl+C reaches the whole process group. A host that handles it goes on and keeps its
    // worker; one that ends closes the socket, and the worker then drops its stream at once.
    ::signal(SIGINT, SIG_IGN);
    struct sigaction ending {};
    ending.sa_handler = EndWithSpeakerOff;
    sigemptyset(&ending.sa_mask);
    ::sigaction(SIGTERM, &ending, nullptr);
    ::sigaction(SIGHUP, &ending, nullptr);
    tonebeep::SilenceAlsaErrors();
    if (!Reply({tonebeep::ReplyKind::kHello, 0, 0})) {
        return 0;
    }
    Serve();
    snd_config_update_free_global();
    return 0;
}
