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
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "alsa_output.h"
#include "output_choice.h"
#include "pc_speaker.h"
#include "socket_message.h"
#include "sound_source.h"
#include "speaker_player.h"
#include "stream_timing.h"
#include "tone_player.h"
#include "unique_fd.h"
#include "worker_protocol.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tonebeep::kWorkerSocketFd;
using tonebeep::TonePlayer;
using tonebeep::UniqueFd;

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

// Receives one request, and the fd that came with it, if any: every fd that came is taken, so
// that none is left open by a message that should have had none.
bool ReceiveRequest(tonebeep::WorkerRequest& request, UniqueFd& attached) noexcept {
    tonebeep::SocketMessage<CMSG_SPACE(sizeof(int))> message(&request, sizeof request);
    const ssize_t received = ::recvmsg(kWorkerSocketFd, &message.header, MSG_CMSG_CLOEXEC);
    for (cmsghdr* part = CMSG_FIRSTHDR(&message.header); part != nullptr;
         part = CMSG_NXTHDR(&message.header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof fd, sizeof fd);
            UniqueFd taken(fd);
            if (!attached) {
                attached = std::move(taken);
            }
        }
    }
    request.output[sizeof request.output - 1] = '\0';
    return received == sizeof request;
}

// The sound playing, between the request that started it and its end or stop.
struct PlayingSound {
    std::unique_ptr<tonebeep::SoundSource> source;
    // The program waits for its end (kTellEnd).
    bool tell_end = false;
    // All of it is in the stream, heard by `heard_at`.
    bool written_out = false;
    steady_clock::time_point heard_at{};

    [[nodiscard]] bool active() const noexcept { return source != nullptr; }
    // Ends it, telling a program that waits for it how.
    void End(bool heard) noexcept {
        if (source && tell_end) {
            Reply({tonebeep::ReplyKind::kSoundEnded, heard ? 1 : 0, 0});
        }
        source.reset();
    }
};

// Serves requests until the program finishes or its end of the socket closes.
class Server {
  public:
    void Serve() noexcept;

  private:
    // Opens the output `request` names, where the stream is on another one or none; false, with
    // the reason in `reply`, when it cannot be opened.
    bool OpenFor(const tonebeep::WorkerRequest& request, tonebeep::WorkerReply& reply) noexcept;
    // false when the program is gone.
    bool PlayTone(const tonebeep::WorkerRequest& request) noexcept;
    bool StartSound(const tonebeep::WorkerRequest& request, UniqueFd file) noexcept;
    // Feeds the sound playing as far as is due, ends it once heard.
    void KeepSoundGoing() noexcept;
    // Stops the sound at once: what the stream holds of it is dropped with the stream.
    void StopSound() noexcept;
    void CloseOutput() noexcept {
        speaker_fd = -1;
        stream_.reset();
    }

    // The signal handler forgets the speaker before its fd closes, on every way out of here:
    // the destructor's body runs before the member's.
    struct HeldPlayer {
        std::unique_ptr<TonePlayer> player;
        HeldPlayer() = default;
        HeldPlayer(const HeldPlayer&) = delete;
        HeldPlayer& operator=(const HeldPlayer&) = delete;
        ~HeldPlayer() { speaker_fd = -1; }
    } held_;
    std::unique_ptr<TonePlayer>& stream_ = held_.player;
    tonebeep::OutputUsed used_ = tonebeep::OutputUsed::kNone;
    // How far the program's timeline runs ahead of the listener: the latency of its streams,
    // which a stream opened for a tone with a place in time keeps.
    std::chrono::microseconds lead_ = tonebeep::kStreamLatency;
    steady_clock::time_point last_request_ = steady_clock::now();
    bool opened_before_ = false;
    // The output the stream plays on, as the request named it.
    std::array<char, tonebeep::kOutputNameSize> stream_output_{};
    PlayingSound sound_;
};

void Server::Serve() noexcept {
    for (;;) {
        bool asked = true;
        if (stream_) {
            auto wait = stream_->feed_interval();
            if (sound_.written_out) {
                wait = std::clamp(
                    std::chrono::ceil<milliseconds>(sound_.heard_at - steady_clock::now()),
                    milliseconds{1}, wait);
            }
            asked = stream_->AwaitMessage(kWorkerSocketFd, wait);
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
            if (sound_.active()) {
                KeepSoundGoing();
            } else if (now - last_request_ >= kIdleCloseAfter && now >= stream_->heard_by()) {
                // The last tone has been heard and only silence is queued: closed with no wait,
                // so a tone asked for meanwhile is not held up.
                CloseOutput();
            } else if (!stream_->KeepFed()) {
                CloseOutput();
            }
            continue;
        }
        tonebeep::WorkerRequest request{};
        UniqueFd attached;
        if (!ReceiveRequest(request, attached)) {
            return;  // the program is gone (killed, interrupted): the stream is dropped
        }
        switch (request.kind) {
            case tonebeep::RequestKind::kFinish:
                if (sound_.active()) {
                    StopSound();  // as a program's end cuts it, wherever it plays
                }
                if (stream_) {
                    stream_->Finish();
                    CloseOutput();  // closed at the device before the program is told
                }
                Reply({tonebeep::ReplyKind::kDone, 0, 0});
                return;
            case tonebeep::RequestKind::kStopSound:
                if (sound_.active()) {
                    StopSound();
                }
                break;
            case tonebeep::RequestKind::kSound:
                if (!StartSound(request, std::move(attached))) {
                    return;
                }
                break;
            case tonebeep::RequestKind::kTone:
                if (!PlayTone(request)) {
                    return;
                }
                break;
            default:
                return;  // not the library's
        }
        // Requests that come thick and fast must not starve the sound.
        if (sound_.active()) {
            KeepSoundGoing();
        }
        last_request_ = steady_clock::now();
    }
}

bool Server::OpenFor(const tonebeep::WorkerRequest& request,
                     tonebeep::WorkerReply& reply) noexcept {
    if (stream_ && std::strcmp(request.output, stream_output_.data()) != 0) {
        stream_->Finish();  // the tones on the other output are heard out first
        CloseOutput();
    }
    if (stream_) {
        return true;
    }
    int error = -EINVAL;
    used_ = tonebeep::OutputUsed::kNone;
    if (tonebeep::IsOutputName(request.output)) {
        std::memcpy(stream_output_.data(), request.output, stream_output_.size());
        stream_ = OpenPlayer(lead_, !opened_before_, request.output, used_, error);
        opened_before_ = true;
        if (const auto* speaker = dynamic_cast<tonebeep::SpeakerPlayer*>(stream_.get())) {
            speaker_fd = speaker->fd();
        }
    }
    if (!stream_) {
        reply.error = tonebeep::DeviceError::kNoDevice;
        reply.system_error = -error;
        reply.output = used_;
    }
    return stream_ != nullptr;
}

bool Server::PlayTone(const tonebeep::WorkerRequest& request) noexcept {
    if (sound_.active()) {
        StopSound();  // a tone stops the sound, as a sound does
    }
    tonebeep::WorkerReply reply{tonebeep::ReplyKind::kTone, 0, 0};
    auto end_at = steady_clock::now();
    if (OpenFor(request, reply)) {
        std::optional<steady_clock::time_point> start_at;
        if (request.placement != tonebeep::Placement::kAtOnce) {
            start_at = tonebeep::FromEpochNs(request.start_ns);
        } else if (tonebeep::IsSpeaker(used_)) {
            start_at = steady_clock::now();
            const auto end = *start_at + milliseconds{request.duration_ms};
            if (!Reply({tonebeep::ReplyKind::kTonePlaced, 0, tonebeep::SinceEpochNs(end)})) {
                return false;
            }
        }
        const auto result =
            stream_->PlayTone(request.frequency_hz, milliseconds{request.duration_ms}, start_at,
                              end_at, kWorkerSocketFd, request.volume_percent);
        // The speaker's lead is its own: a stream opened after it keeps the lead of the stream
        // before.
        if (!tonebeep::IsSpeaker(used_)) {
            lead_ = stream_->latency();
        }
        reply.rate_hz = stream_->rate_hz();
        reply.output = used_;
        switch (result) {
            case tonebeep::ToneResult::kAbandoned:
                return false;  // the program is gone: the stream is dropped with what it holds
            case tonebeep::ToneResult::kPlayed:
                reply.value = 1;
                break;
            case tonebeep::ToneResult::kUnrenderable:
                reply.error = tonebeep::DeviceError::kUnrenderable;
                break;
            case tonebeep::ToneResult::kDeviceFailed:
                reply.error = tonebeep::DeviceError::kFailed;
                CloseOutput();  // reopened on the next request
                break;
        }
    }
    reply.end_ns = tonebeep::SinceEpochNs(end_at);
    return Reply(reply);
}

bool Server::StartSound(const tonebeep::WorkerRequest& request, UniqueFd file) noexcept {
    tonebeep::WorkerReply reply{tonebeep::ReplyKind::kSound, 0, 0};
    if (sound_.active() && (request.sound_flags & tonebeep::kNoStop) != 0) {
        reply.error = tonebeep::DeviceError::kBusy;
        return Reply(reply);
    }
    if (sound_.active()) {
        StopSound();
    }
    // The file is judged before any output opens: one that is no sound plays nothing.
    auto fault = tonebeep::SoundFault::kUnrecognised;
    int system_error = 0;
    auto source = tonebeep::SoundSource::Open(
        std::move(file), (request.sound_flags & tonebeep::kLoop) != 0, fault, system_error);
    if (!source) {
        reply.error = tonebeep::DeviceError::kNotSound;
        reply.value = static_cast<std::int64_t>(fault);
        reply.system_error = system_error;
        return Reply(reply);
    }
    if (!OpenFor(request, reply)) {
        return Reply(reply);
    }
    reply.output = used_;
    reply.rate_hz = stream_->rate_hz();
    if (!stream_->PlaysSounds()) {
        reply.error = tonebeep::DeviceError::kTonesOnly;
        return Reply(reply);
    }
    source->Prepare(stream_->rate_hz(), request.volume_percent);
    const auto length = source->length();
    sound_ = PlayingSound{std::move(source), (request.sound_flags & tonebeep::kTellEnd) != 0};
    switch (stream_->FeedSound(*sound_.source)) {
        case tonebeep::SoundFeed::kFailed:
            sound_.source.reset();
            CloseOutput();
            reply.error = tonebeep::DeviceError::kFailed;
            return Reply(reply);
        case tonebeep::SoundFeed::kEnded:  // all of it went out at once
            sound_.written_out = true;
            sound_.heard_at = stream_->heard_by();
            break;
        case tonebeep::SoundFeed::kPlaying:
            break;
    }
    reply.value = 1;
    reply.end_ns = (request.sound_flags & tonebeep::kLoop) != 0
                       ? INT64_MAX
                       : tonebeep::SinceEpochNs(steady_clock::now() + stream_->latency() + length);
    lead_ = stream_->latency();
    return Reply(reply);
}

void Server::KeepSoundGoing() noexcept {
    if (!sound_.written_out) {
        switch (stream_->FeedSound(*sound_.source)) {
            case tonebeep::SoundFeed::kPlaying:
                return;
            case tonebeep::SoundFeed::kFailed:
                sound_.End(false);
                CloseOutput();
                return;
            case tonebeep::SoundFeed::kEnded:
                sound_.written_out = true;
                sound_.heard_at = stream_->heard_by();
                break;
        }
    }
    if (steady_clock::now() >= sound_.heard_at) {
        sound_.End(!sound_.source->failed());
    } else if (!stream_->KeepFed()) {
        sound_.End(false);
        CloseOutput();
    }
}

void Server::StopSound() noexcept {
    sound_.End(false);
    CloseOutput();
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
    Server{}.Serve();
    snd_config_update_free_global();
    return 0;
}
