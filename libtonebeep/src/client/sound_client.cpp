#include "sound_client.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "service_state.h"
#include "sound_theme.h"
#include "unique_fd.h"

namespace tonebeep {
namespace {

using std::chrono::steady_clock;

constexpr std::uint32_t kKnownFlags =
    TONEBEEP_SOUND_ASYNC | TONEBEEP_SOUND_LOOP | TONEBEEP_SOUND_NOSTOP;

// A call starts anew: the thread's outcome is this call's, the sound named by `name`.
ToneFailure& Begin(std::string_view name) noexcept {
    auto& failure = LastFailure();
    failure = ToneFailure{TONEBEEP_OK};
    const auto length = std::min(name.size(), sizeof failure.sound_name - 1);
    std::memcpy(failure.sound_name, name.data(), length);
    failure.sound_name[length] = '\0';
    LastOutput() = OutputUsed::kNone;
    return failure;
}

std::int32_t Fail(std::int32_t code, int system_error = 0) noexcept {
    LastFailure().code = code;
    LastFailure().system_error = system_error;
    return 0;
}

bool FlagsGoTogether(std::uint32_t flags) noexcept {
    // A loop played to its end would never return.
    return (flags & ~kKnownFlags) == 0 &&
           ((flags & TONEBEEP_SOUND_LOOP) == 0 || (flags & TONEBEEP_SOUND_ASYNC) != 0);
}

// Opens `path` for reading, with the real user's rights where the process has raised ones: a
// setuid program must not play a file its user may not read. The file-system ids are the
// thread's own, so this thread alone changes them, and only for the open.
UniqueFd OpenAsUser(const char* path, int& error) noexcept {
    const bool raised = ::getauxval(AT_SECURE) != 0;
    const auto fsuid = raised ? ::setfsuid(::getuid()) : 0;
    const auto fsgid = raised ? ::setfsgid(::getgid()) : 0;
    // Non-blocking, so that a FIFO cannot hold the call; no controlling terminal from a device.
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    error = errno;
    if (raised) {
        ::setfsgid(static_cast<gid_t>(fsgid));
        ::setfsuid(static_cast<uid_t>(fsuid));
    }
    return file;
}

// The request's flags for the worker.
std::uint32_t WorkerFlags(std::uint32_t flags) noexcept {
    std::uint32_t worker_flags = 0;
    if ((flags & TONEBEEP_SOUND_LOOP) != 0) {
        worker_flags |= kLoop;
    }
    if ((flags & TONEBEEP_SOUND_ASYNC) == 0) {
        worker_flags |= kTellEnd;
    }
    if ((flags & TONEBEEP_SOUND_NOSTOP) != 0) {
        worker_flags |= kNoStop;
    }
    return worker_flags;
}

// The stop, as any thread sends it.
constexpr WorkerRequest kStopRequest{RequestKind::kStopSound, 0, 0, Placement::kAtOnce, 0};

// Plays the sound in `file`, as the thread's call has begun it.
std::int32_t Play(const UniqueFd& file, std::uint32_t flags) noexcept {
    auto& state = State();
    const bool sync = (flags & TONEBEEP_SOUND_ASYNC) == 0;
    if ((flags & TONEBEEP_SOUND_NOSTOP) != 0) {
        // A sound played to its end on another thread holds the turn until then: it is known
        // here to play.
        if (state.gate.AwaitingSound()) {
            return Fail(TONEBEEP_ERROR_BUSY);
        }
    } else {
        // A new sound stops the one another thread plays to its end, rather than wait for it.
        state.gate.StopAwaitedSound(&kStopRequest, sizeof kStopRequest);
    }
    const auto since = state.gate.Interruptions();
    if (!state.gate.TakeTurn(since)) {
        return Fail(TONEBEEP_ERROR_INTERRUPTED);
    }
    const Turn turn(state.gate);
    const auto deadline = steady_clock::now() + kAnswerAllowance;
    int system_error = 0;
    if (const auto code = EnsureWorker(state, deadline, system_error); code != TONEBEEP_OK) {
        return Fail(code, system_error);
    }
    char output[kOutputNameSize];
    state.ReadOutput(output);
    auto& failure = LastFailure();
    failure.named_output = output[0] != '\0';
    // No tone is placed in time against one before the sound.
    state.timeline = Timeline{};
    std::optional<SoundAnswer> answer;
    std::optional<bool> heard;
    if (state.gate.WaitOn(state.worker->socket_fd(), since, sync)) {
        answer = state.worker->PlaySound(file.get(), WorkerFlags(flags), deadline,
                                         {state.volume_percent.load(), output});
        if (answer && answer->started && sync) {
            // The worker says so once the device has played it out, which may take as long as
            // the end of a program's last tone.
            heard = state.worker->AwaitSoundEnd(answer->heard_by + kFinishAllowance);
        }
        state.gate.DoneWaiting();
    }
    const bool answered = answer && !(answer->started && sync && !heard);
    if (const auto code = AfterRequest(state, answered, since); code != TONEBEEP_OK) {
        return Fail(code);
    }
    LastOutput() = answer->output;
    failure.speaker = IsSpeaker(answer->output);
    failure.sound_fault = answer->fault;
    switch (answer->error) {
        case DeviceError::kNone:
            return answer->started ? 1 : Fail(TONEBEEP_ERROR_DEVICE_FAILED);
        case DeviceError::kNoDevice:
            return Fail(TONEBEEP_ERROR_NO_DEVICE, answer->system_error);
        case DeviceError::kNotSound:
            return Fail(TONEBEEP_ERROR_NOT_SOUND, answer->system_error);
        case DeviceError::kBusy:
            return Fail(TONEBEEP_ERROR_BUSY);
        case DeviceError::kTonesOnly:
            return Fail(TONEBEEP_ERROR_TONES_ONLY);
        case DeviceError::kUnrenderable:
        case DeviceError::kFailed:
            break;
    }
    return Fail(TONEBEEP_ERROR_DEVICE_FAILED);
}

}  // namespace

std::int32_t PlayFile(const char* path, std::uint32_t flags) noexcept {
    Begin(path != nullptr ? path : "");
    if (path == nullptr || !FlagsGoTogether(flags)) {
        return Fail(TONEBEEP_ERROR_ARGUMENT);
    }
    int error = 0;
    const UniqueFd file = OpenAsUser(path, error);
    if (!file) {
        return Fail(TONEBEEP_ERROR_NO_FILE, error);
    }
    // Only a file's contents play: a directory, a device or a FIFO is refused here, before any
    // worker reads from it.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        LastFailure().sound_fault = static_cast<std::uint32_t>(SoundFault::kUnrecognised);
        return Fail(TONEBEEP_ERROR_NOT_SOUND);
    }
    return Play(file, flags);
}

std::int32_t PlayMemory(const void* data, std::size_t size, std::uint32_t flags) noexcept {
    Begin("");
    if (data == nullptr || !FlagsGoTogether(flags)) {
        return Fail(TONEBEEP_ERROR_ARGUMENT);
    }
    // The bytes go to the worker as a sealed file in memory: the caller may free or change its
    // own at once, and the worker reads them as it reads a file.
    UniqueFd copy(::memfd_create("tonebeep-sound", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) {
        return Fail(TONEBEEP_ERROR_SYSTEM, errno);
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(copy.get(), bytes + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return Fail(TONEBEEP_ERROR_SYSTEM, written < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(written);
    }
    if (::fcntl(copy.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return Fail(TONEBEEP_ERROR_SYSTEM, errno);
    }
    return Play(copy, flags);
}

std::int32_t PlayEvent(const char* event, std::uint32_t flags) noexcept {
    Begin(event != nullptr ? event : "");
    if (event == nullptr || !FlagsGoTogether(flags)) {
        return Fail(TONEBEEP_ERROR_ARGUMENT);
    }
    char path[PATH_MAX];
    switch (FindThemeSound(event, path)) {
        case ThemeLookup::kBadName:
            return Fail(TONEBEEP_ERROR_ARGUMENT);
        case ThemeLookup::kNotFound:
        case ThemeLookup::kDisabled:
            return Fail(TONEBEEP_ERROR_NO_SOUND);
        case ThemeLookup::kFound:
            break;
    }
    return PlayFile(path, flags);
}

void StopSound() noexcept {
    auto& state = State();
    if (state.gate.StopAwaitedSound(&kStopRequest, sizeof kStopRequest)) {
        return;
    }
    // A sound playing on its own (asynchronously) is stopped through the worker, with the turn.
    if (!state.gate.TakeTurn(state.gate.Interruptions())) {
        return;
    }
    const Turn turn(state.gate);
    if (state.worker && state.worker->SocketIsOurs()) {
        state.worker->StopSound();
    }
}

}  // namespace tonebeep
