#include "worker_link.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "output_name.h"
#include "pc_speaker.h"
#include "socket_message.h"
#include "thread_usage.h"
#include "worker_environment.h"
#include "worker_location.h"

extern char** environ;

namespace tonebeep {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kWorkerVariable = "TONEBEEP_WORKER";
// A tone on the speaker with no reply this long after its end (its end on the timeline, and the
// speaker's lead) is turned off from here: within a tenth of a second of when it should have
// stopped. The end is exact (the worker tells it for a tone it places at once), and a worker that
// is merely slow has turned the speaker off at it itself, so the margin is short.
constexpr milliseconds kSpeakerOffMargin{20};
// The worker program's file name, looked for beside this binary, and its name as it runs.
constexpr char kWorkerFileName[] = "tonebeep-worker";

// A wait for the worker in which the thread gave up the processor this often by its own choice
// held a stop of this process (Ctrl+Z, SIGSTOP): the wait's own sleep, and the stop.
constexpr long kYieldsOfAStoppedWait = 2;

bool IsExecutable(const char* path) noexcept {
    return path[0] == '/' && ::access(path, X_OK) == 0;
}

// The file this function's code was loaded from: a shared library, or the program itself.
bool OwnBinaryPath(char (&path)[PATH_MAX]) noexcept {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&WorkerPath), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] == '/') {
        if (std::strlen(map->l_name) >= sizeof path) {
            return false;
        }
        std::strcpy(path, map->l_name);
        return true;
    }
    // The program itself has no name in the link map.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    return true;
}

struct Location {
    char path[PATH_MAX]{};

    Location() noexcept {
        // An empty value is as none. A relative one is used as it is: from the program's
        // working directory at each start.
        if (const char* chosen = ::secure_getenv(kWorkerVariable);
            chosen != nullptr && chosen[0] != '\0' && std::strlen(chosen) < sizeof path) {
            std::strcpy(path, chosen);
            return;
        }
        char beside[PATH_MAX]{};
        if (OwnBinaryPath(beside)) {
            if (char* slash = std::strrchr(beside, '/');
                slash != nullptr &&
                static_cast<std::size_t>(slash + 1 - beside) + std::strlen(kWorkerFileName) <
                    sizeof beside) {
                std::strcpy(slash + 1, kWorkerFileName);
                if (IsExecutable(beside)) {
                    std::strcpy(path, beside);
                    return;
                }
            }
        }
        if (IsExecutable(kInstalledWorkerPath)) {
            std::strcpy(path, kInstalledWorkerPath);
        }
    }
};

// RAII for posix_spawn's two argument objects, which are made and unmade by a pair of calls.
template <typename Object, int (*kInit)(Object*), int (*kDestroy)(Object*)>
class SpawnObject {
  public:
    SpawnObject() noexcept { ok_ = kInit(&object_) == 0; }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    ~SpawnObject() {
        if (ok_) {
            kDestroy(&object_);
        }
    }
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    Object* get() noexcept { return &object_; }

  private:
    Object object_{};
    bool ok_ = false;
};
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

UniqueFd PidfdOf(pid_t pid) noexcept {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Ends `pid` through `pidfd`, or by the pid where the kernel has no pidfds. The caller makes
// sure the pid is still the process it means.
void Kill(pid_t pid, const UniqueFd& pidfd) noexcept {
    if (pidfd) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
        ::kill(pid, SIGKILL);
    }
}

// Waits until `child`, which this process spawned, has ended, and reaps it; ends it (and reaps
// it) if it is still running at `deadline`. `pidfd` is the child's, or none where the kernel has
// no pidfds. False when it had to be ended. A host that reaps every child may have reaped it
// already, and one that ignores SIGCHLD has it reaped by the kernel: ECHILD then, and nothing of
// it is left to end.
bool ReapSpawned(pid_t child, const UniqueFd& pidfd, steady_clock::time_point deadline) noexcept {
    for (;;) {
        const pid_t reaped = ::waitpid(child, nullptr, WNOHANG);
        if (reaped == child || (reaped < 0 && errno != EINTR)) {
            return true;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) {
            break;
        }
        if (pidfd) {
            pollfd ended{pidfd.get(), POLLIN, 0};
            ::poll(&ended, 1,
                   static_cast<int>(std::chrono::ceil<milliseconds>(deadline - now).count()));
        } else {
            ::usleep(1000);
        }
    }
    // Still this process's unreaped child: its pid cannot have passed to another process.
    Kill(child, pidfd);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
}

// The socket to a new worker: the program's end (`ours`) and the worker's (`theirs`). 0, or the
// errno of the call that failed.
int MakeSocketPair(UniqueFd& ours, UniqueFd& theirs) noexcept {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return errno;
    }
    // Both ends above the standard streams and the worker's own number: the spawn then always
    // moves the worker's end to its place (a dup2 onto itself would keep close-on-exec), and the
    // program's end is clear of streams a caller may have closed.
    ours.reset(::fcntl(ends[0], F_DUPFD_CLOEXEC, kWorkerSocketFd + 1));
    theirs.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, kWorkerSocketFd + 1));
    const int dup_error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    if (!ours || !theirs) {
        return dup_error;
    }
    // The kernel tells who sent each message: the worker is known by that, not by what it says.
    const int on = 1;
    if (::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return errno;
    }
    return 0;
}

// What the worker starts with: the socket's end `worker_end` at its number, /dev/null for the
// standard streams, default handling and an empty mask (none of the host's handlers or blocked
// signals). A host started with raised privileges has the worker run with its real ids, as the
// user who started it: the environment that steers libasound is that user's.
bool SetUpSpawn(SpawnActions& actions, SpawnAttributes& attributes, int worker_end) noexcept {
    sigset_t every_signal;
    sigset_t no_signal;
    ::sigfillset(&every_signal);
    ::sigemptyset(&no_signal);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (::getauxval(AT_SECURE) != 0) {
        flags |= POSIX_SPAWN_RESETIDS;
    }
    return actions.ok() && attributes.ok() &&
           ::posix_spawn_file_actions_adddup2(actions.get(), worker_end, kWorkerSocketFd) == 0 &&
           ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDWR, 0) == 0 &&
           ::posix_spawn_file_actions_adddup2(actions.get(), 0, 1) == 0 &&
           ::posix_spawn_file_actions_adddup2(actions.get(), 0, 2) == 0 &&
           ::posix_spawnattr_setsigdefault(attributes.get(), &every_signal) == 0 &&
           ::posix_spawnattr_setsigmask(attributes.get(), &no_signal) == 0 &&
           ::posix_spawnattr_setflags(attributes.get(), flags) == 0;
}

// Spawns the worker program at `path` with `worker_end` as its socket, which is closed here once
// the worker has it. 0 with the process in `spawned`, or the error.
int SpawnWorker(const char* path, UniqueFd worker_end, pid_t& spawned) noexcept {
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!SetUpSpawn(actions, attributes, worker_end.get())) {
        return ENOMEM;
    }
    char name[sizeof kWorkerFileName];
    std::memcpy(name, kWorkerFileName, sizeof name);
    char* arguments[] = {name, nullptr};
    // The caller's environment, with its stream's properties added; as it is where memory ran
    // out for them.
    std::optional<WorkerEnvironment> environment;
    try {
        environment.emplace(environ, ThisCaller());
    } catch (const std::bad_alloc&) {
    }
    return ::posix_spawn(&spawned, path, actions.get(), attributes.get(), arguments,
                         environment ? environment->get() : environ);
}

// A spawn that failed for want of a program that can be run there.
bool IsNoProgram(int spawn_error) noexcept {
    return spawn_error == ENOENT || spawn_error == EACCES || spawn_error == ENOEXEC ||
           spawn_error == ENOTDIR;
}

}  // namespace

const char* WorkerPath() noexcept {
    static const Location location;
    return location.path;
}

const char* InstalledWorkerPath() noexcept {
    return kInstalledWorkerPath;
}

WorkerProcess::WorkerProcess(UniqueFd socket) noexcept : socket_(std::move(socket)) {
    struct stat status {};
    if (::fstat(socket_.get(), &status) == 0) {
        socket_dev_ = status.st_dev;
        socket_ino_ = status.st_ino;
    }
}

std::unique_ptr<WorkerProcess> WorkerProcess::Start(steady_clock::time_point deadline,
                                                    StartError& error, int& system_error) noexcept {
    error = StartError::kNone;
    system_error = 0;
    const auto failed = [&](StartError why, int errno_value = 0) {
        error = why;
        system_error = errno_value;
        return nullptr;
    };
    const char* path = WorkerPath();
    if (path[0] == '\0') {
        return failed(StartError::kNotInstalled);
    }
    UniqueFd ours;
    UniqueFd theirs;
    if (const int socket_error = MakeSocketPair(ours, theirs); socket_error != 0) {
        return failed(StartError::kSystem, socket_error);
    }
    pid_t spawned = 0;
    if (const int spawn_error = SpawnWorker(path, std::move(theirs), spawned); spawn_error != 0) {
        return failed(IsNoProgram(spawn_error) ? StartError::kNotInstalled : StartError::kSystem,
                      spawn_error);
    }
    // The spawned process only forks the worker and exits; one that goes on (a worker that did
    // not hand itself on) is ended at the deadline.
    if (!ReapSpawned(spawned, PidfdOf(spawned), deadline)) {
        return failed(StartError::kNoAnswer);
    }

    std::unique_ptr<WorkerProcess> worker(new (std::nothrow) WorkerProcess(std::move(ours)));
    if (!worker) {
        return failed(StartError::kSystem, ENOMEM);  // the socket closes: the worker exits
    }
    if (!worker->AwaitHello(deadline, spawned)) {
        return failed(StartError::kNoAnswer);  // a worker that stays is ended by its hang-up
    }
    return worker;
}

bool WorkerProcess::AwaitHello(steady_clock::time_point deadline, pid_t spawned) noexcept {
    pid_t sender = 0;
    const auto hello = Receive(deadline, kLongestWait, &sender);
    if (!hello || hello->kind != ReplyKind::kHello || sender <= 0 || sender == spawned) {
        return false;
    }
    pid_ = sender;
    return true;
}

WorkerProcess::~WorkerProcess() {
    if (SocketIsOurs()) {
        socket_.reset();
    } else {
        socket_.release();
    }
}

bool WorkerProcess::SocketIsOurs() const noexcept {
    if (!socket_) {
        return false;
    }
    // A dup2 or a new open at this number clears close-on-exec, which ours has from the start.
    const int flags = ::fcntl(socket_.get(), F_GETFD);
    struct stat status {};
    return flags >= 0 && (flags & FD_CLOEXEC) != 0 && ::fstat(socket_.get(), &status) == 0 &&
           status.st_dev == socket_dev_ && status.st_ino == socket_ino_;
}

std::optional<WorkerReply> WorkerProcess::Receive(steady_clock::time_point& deadline,
                                                  milliseconds longest_wait,
                                                  pid_t* sender) noexcept {
    // One wait for the reply, woken only by it, by the deadline or by a stop of this process.
    // The deadline counts only time this process ran: a blocking receive with a timeout
    // (SO_RCVTIMEO) fails with EINTR once the process has been stopped and continued, even with
    // no handler for any signal, where poll would resume unseen. A stop is told from a signal
    // some handler of the host's took by the thread's voluntary switches: the wait's own sleep
    // is one, the stop one more. The stop may have begun anywhere in the wait, so all of the
    // wait so far is taken as stopped (the program was, and most likely its worker with it).
    for (;;) {
        const auto now = steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // In whole milliseconds first: the longest wait may be as long as a duration holds.
        const auto wait = std::chrono::ceil<milliseconds>(deadline - now) <= longest_wait
                              ? std::chrono::ceil<std::chrono::microseconds>(deadline - now)
                              : std::chrono::microseconds{longest_wait};
        constexpr long long kMicrosPerSecond = 1'000'000;
        const timeval timeout{static_cast<time_t>(wait.count() / kMicrosPerSecond),
                              static_cast<suseconds_t>(wait.count() % kMicrosPerSecond)};
        if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            return std::nullopt;
        }
        const auto before = ThreadUsage::Now();
        WorkerReply reply{};
        SocketMessage<CMSG_SPACE(sizeof(ucred))> message(&reply, sizeof reply);
        const ssize_t received = ::recvmsg(socket_.get(), &message.header, MSG_CMSG_CLOEXEC);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto after = ThreadUsage::Now();
            if (before && after && after->yielded - before->yielded >= kYieldsOfAStoppedWait) {
                deadline += steady_clock::now() - now;
            }
            continue;
        }
        if (received != sizeof reply ||
            (message.header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            return std::nullopt;  // the worker is gone, or this is not its message
        }
        if (sender != nullptr) {
            *sender = 0;
            for (cmsghdr* part = CMSG_FIRSTHDR(&message.header); part != nullptr;
                 part = CMSG_NXTHDR(&message.header, part)) {
                if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS &&
                    part->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                    ucred credentials{};
                    std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
                    *sender = credentials.pid;
                }
            }
        }
        return reply;
    }
}

std::optional<ToneAnswer> WorkerProcess::PlayTone(std::uint32_t frequency_hz, milliseconds duration,
                                                  std::optional<steady_clock::time_point> start_at,
                                                  steady_clock::time_point deadline,
                                                  milliseconds longest_wait,
                                                  const ToneSettings& settings) noexcept {
    WorkerRequest request{RequestKind::kTone,
                          frequency_hz,
                          static_cast<std::uint32_t>(duration.count()),
                          start_at ? Placement::kAtItsPlace : Placement::kAtOnce,
                          start_at ? SinceEpochNs(*start_at) : 0,
                          settings.volume_percent};
    if (IsOutputName(settings.output)) {
        std::strcpy(request.output, settings.output);
    }
    const bool on_default = request.output[0] == '\0';
    const bool on_speaker = on_default ? default_on_speaker_ : IsSpeakerOutput(request.output);
    const auto now = steady_clock::now();
    const auto off_at =
        std::max(start_at.value_or(now), now) + duration + kSpeakerLead + kSpeakerOffMargin;
    if (::send(socket_.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
        End();
        return std::nullopt;
    }
    last_on_speaker_ = on_speaker;
    std::memcpy(last_output_, request.output, sizeof last_output_);
    const auto reply = ReceiveTone(deadline, longest_wait, request.output, on_speaker, off_at);
    if (!reply || reply->kind != ReplyKind::kTone) {
        return std::nullopt;
    }
    if (on_default) {
        default_on_speaker_ = IsSpeaker(reply->output);
    }
    last_on_speaker_ = IsSpeaker(reply->output);
    return ToneAnswer{reply->value != 0, FromEpochNs(reply->end_ns),
                      reply->error,      reply->system_error,
                      reply->rate_hz,    reply->output};
}

std::optional<SoundAnswer> WorkerProcess::PlaySound(int file_fd, std::uint32_t sound_flags,
                                                    steady_clock::time_point deadline,
                                                    const ToneSettings& settings) noexcept {
    WorkerRequest request{RequestKind::kSound,     0,          0, Placement::kAtOnce, 0,
                          settings.volume_percent, sound_flags};
    if (IsOutputName(settings.output)) {
        std::strcpy(request.output, settings.output);
    }
    SocketMessage<CMSG_SPACE(sizeof file_fd)> message(&request, sizeof request);
    cmsghdr* part = CMSG_FIRSTHDR(&message.header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof file_fd);
    std::memcpy(CMSG_DATA(part), &file_fd, sizeof file_fd);
    if (::sendmsg(socket_.get(), &message.header, MSG_NOSIGNAL) != sizeof request) {
        End();
        return std::nullopt;
    }
    const auto reply = Receive(deadline, kLongestWait);
    if (!reply || reply->kind != ReplyKind::kSound) {
        End();  // stuck or gone: a late answer must not be taken for a later request
        return std::nullopt;
    }
    return SoundAnswer{
        reply->value == 1 && reply->error == DeviceError::kNone,
        reply->end_ns == INT64_MAX ? steady_clock::time_point::max() : FromEpochNs(reply->end_ns),
        reply->error,
        reply->error == DeviceError::kNotSound ? static_cast<std::uint32_t>(reply->value) : 0U,
        reply->system_error,
        reply->output};
}

std::optional<bool> WorkerProcess::AwaitSoundEnd(steady_clock::time_point deadline) noexcept {
    const auto reply = Receive(deadline, kLongestWait);
    if (!reply || reply->kind != ReplyKind::kSoundEnded) {
        End();
        return std::nullopt;
    }
    return reply->value == 1;
}

void WorkerProcess::StopSound() noexcept {
    const WorkerRequest request{RequestKind::kStopSound, 0, 0, Placement::kAtOnce, 0};
    if (::send(socket_.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
        End();
    }
}

std::optional<WorkerReply> WorkerProcess::ReceiveTone(steady_clock::time_point deadline,
                                                      milliseconds longest_wait, const char* output,
                                                      bool on_speaker,
                                                      steady_clock::time_point off_at) noexcept {
    std::optional<WorkerReply> reply;
    for (bool silenced = false;;) {
        if (on_speaker && !silenced && off_at < deadline) {
            // The time this process was stopped moves both.
            const auto until_off = deadline - off_at;
            reply = Receive(off_at, longest_wait);
            deadline = off_at + until_off;
            if (!reply && !HungUp()) {
                SilenceSpeaker(output);
                silenced = true;
                continue;
            }
        } else {
            reply = Receive(deadline, longest_wait);
        }
        if (!reply || reply->kind != ReplyKind::kTonePlaced) {
            break;
        }
        // The worker has the speaker and has set the tone's end: watched from there, again if
        // it was silenced before the worker got to it.
        on_speaker = true;
        silenced = false;
        off_at = FromEpochNs(reply->end_ns) + kSpeakerLead + kSpeakerOffMargin;
    }
    if (!reply || reply->kind != ReplyKind::kTone) {
        End();  // stuck or gone: a late answer must not be taken for a later request
        if (on_speaker) {
            SilenceSpeaker(output);
        }
        return std::nullopt;
    }
    return reply;
}

bool WorkerProcess::HungUp() const noexcept {
    pollfd state{socket_.get(), 0, 0};
    return ::poll(&state, 1, 0) != 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void WorkerProcess::Finish(steady_clock::time_point deadline) noexcept {
    const WorkerRequest request{RequestKind::kFinish, 0, 0, Placement::kAtItsPlace, 0};
    if (::send(socket_.get(), &request, sizeof request, MSG_NOSIGNAL) == sizeof request) {
        if (const auto reply = Receive(deadline, kLongestWait);
            reply && reply->kind == ReplyKind::kDone) {
            return;
        }
    }
    End();
    if (last_on_speaker_) {
        SilenceSpeaker(last_output_);
    }
}

void WorkerProcess::End() noexcept {
    if (pid_ <= 0 || !socket_) {
        return;
    }
    // The worker holds the other end of the socket until it exits: while the socket has not hung
    // up, the pid is still the worker's, and a pidfd opened before that is seen is the worker's.
    const UniqueFd pidfd = PidfdOf(pid_);
    if (HungUp()) {
        return;
    }
    Kill(pid_, pidfd);
}

}  // namespace tonebeep
