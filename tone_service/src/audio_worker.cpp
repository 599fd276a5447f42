#include "audio_worker.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "pcm_stream.h"

namespace tone_service {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct ToneRequest {
    std::uint32_t frequency_hz;
    std::uint32_t duration_ms;
    // When the tone is meant to start, on the monotonic clock both processes share: its onset is
    // placed from this, not from when the worker got round to it.
    std::int64_t start_ns;
};
// Both messages are free of padding, so no uninitialised byte crosses the socket.
struct ToneReply {
    // When the tone ends in the stream's schedule.
    std::int64_t end_ns;
    std::int64_t played;  // 1 or 0
};
static_assert(sizeof(ToneRequest) == 16 && sizeof(ToneReply) == 16);

std::int64_t SinceEpochNs(steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// A worker with nothing to do for this long closes its stream, so an idle program does not hold
// the device; the next tone opens it again.
constexpr milliseconds kIdleCloseAfter{1000};
// Time a worker gets at the end to play out its queue before it is ended: its latency and the
// device's lag, which the worker bounds by what the device can hold.
constexpr milliseconds kExitGrace{2000};
constexpr milliseconds kReapPoll{2};

// libasound prints its own error lines unless told otherwise; the tone service prints nothing.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

class SilentAlsaErrors {
  public:
    SilentAlsaErrors() noexcept : previous_(snd_lib_error) {
        snd_lib_error_set_handler(&IgnoreAlsaError);
    }
    SilentAlsaErrors(const SilentAlsaErrors&) = delete;
    SilentAlsaErrors& operator=(const SilentAlsaErrors&) = delete;
    ~SilentAlsaErrors() { snd_lib_error_set_handler(previous_); }

  private:
    snd_lib_error_handler_t previous_;
};

// The worker's standard streams go nowhere, so nothing below it (libasound, a sound server's
// client library) can write to the program's console, and its fds are only its own.
void DetachFromConsole(int socket_fd) noexcept {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(null_fd, fd);
        }
        if (null_fd > 2) {
            ::close(null_fd);
        }
    }
    constexpr int kWorkerSocketFd = 3;
    if (socket_fd != kWorkerSocketFd) {
        ::dup2(socket_fd, kWorkerSocketFd);
    }
    ::close_range(kWorkerSocketFd + 1, ~0U, 0);
}

// A wait for the worker that ends this much later than it should have means this process was
// stopped (Ctrl+Z) or not run meanwhile.
constexpr milliseconds kOverslept{50};

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::Start() noexcept {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return nullptr;
    }
    // Keep the sockets clear of the standard streams, which the caller may have closed.
    UniqueFd ours(::fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
    UniqueFd theirs(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    ::close(ends[0]);
    ::close(ends[1]);
    if (!ours || !theirs) {
        return nullptr;
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return nullptr;
    }
    if (pid == 0) {
        ours.reset();
        // The worker never outlives the program, however the program ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(0);
        }
        DetachFromConsole(theirs.get());
        RunWorker(3);
    }
    std::unique_ptr<WorkerProcess> worker(new (std::nothrow) WorkerProcess(pid, std::move(ours)));
    if (!worker) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return worker;
}

WorkerProcess::~WorkerProcess() {
    socket_.reset();  // the worker sees the end of requests and plays out its queue
    if (!Reap(steady_clock::now() + kExitGrace)) {
        ::kill(pid_, SIGKILL);
        Reap(steady_clock::now() + kExitGrace);
    }
}

bool WorkerProcess::Reap(steady_clock::time_point give_up) noexcept {
    for (;;) {
        const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (steady_clock::now() >= give_up) {
            return false;
        }
        ::usleep(static_cast<useconds_t>(std::chrono::microseconds{kReapPoll}.count()));
    }
}

std::optional<ToneAnswer> WorkerProcess::PlayTone(std::uint32_t frequency_hz, milliseconds duration,
                                                  steady_clock::time_point start_at,
                                                  steady_clock::time_point deadline,
                                                  milliseconds longest_wait) noexcept {
    const ToneRequest request{frequency_hz, static_cast<std::uint32_t>(duration.count()),
                              SinceEpochNs(start_at)};
    if (::send(socket_.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
        return std::nullopt;
    }
    // The deadline counts only time this process ran: it waits in pieces of at most
    // `longest_wait`, and a piece that ends far later than it should have (the program was
    // stopped, and most likely its worker with it) moves the deadline on by as much.
    for (;;) {
        const auto now = steady_clock::now();
        if (now >= deadline) {
            ::kill(pid_, SIGKILL);  // stuck: a late answer must not be taken for a later request
            return std::nullopt;
        }
        const auto wait = std::min<steady_clock::duration>(deadline - now, longest_wait);
        pollfd ready{socket_.get(), POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()));
        if (polled < 0 && errno != EINTR) {
            ::kill(pid_, SIGKILL);
            return std::nullopt;
        }
        if (polled <= 0) {
            const auto overslept = steady_clock::now() - (now + wait);
            if (overslept > kOverslept) {
                deadline += overslept;
            }
            continue;
        }
        ToneReply reply{};
        if (::recv(socket_.get(), &reply, sizeof reply, 0) != sizeof reply) {
            return std::nullopt;
        }
        return ToneAnswer{reply.played != 0,
                          steady_clock::time_point{std::chrono::nanoseconds{reply.end_ns}}};
    }
}

void RunWorker(int socket_fd) noexcept {
    {
        SilentAlsaErrors silent;
        std::unique_ptr<PcmStream> stream;
        auto last_request = steady_clock::now();
        for (;;) {
            pollfd ready{socket_fd, POLLIN, 0};
            const int timeout_ms = stream ? static_cast<int>(stream->feed_interval().count()) : -1;
            const int polled = ::poll(&ready, 1, timeout_ms);
            if (polled < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (polled == 0) {
                if (steady_clock::now() - last_request >= kIdleCloseAfter) {
                    // The last tone has long been heard and only silence is queued: closed with
                    // no wait, so a tone asked for meanwhile is not held up.
                    stream.reset();
                } else if (!stream->KeepFed()) {
                    stream.reset();
                }
                continue;
            }
            ToneRequest request{};
            if (::recv(socket_fd, &request, sizeof request, 0) != sizeof request) {
                break;  // the program is done with us
            }
            if (!stream) {
                stream = PcmStream::Open();
            }
            bool played = false;
            auto end_at = steady_clock::now();
            if (stream) {
                const ToneResult result = stream->PlayTone(
                    request.frequency_hz, milliseconds{request.duration_ms},
                    steady_clock::time_point{std::chrono::nanoseconds{request.start_ns}}, end_at);
                played = result == ToneResult::kPlayed;
                if (result == ToneResult::kDeviceFailed) {
                    stream.reset();  // reopened on the next request
                }
            }
            last_request = steady_clock::now();
            const ToneReply reply{SinceEpochNs(end_at), played ? 1 : 0};
            if (::send(socket_fd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) {
                break;
            }
        }
        if (stream) {
            stream->Finish();
        }
    }
    snd_config_update_free_global();
    ::_exit(0);
}

}  // namespace tone_service
