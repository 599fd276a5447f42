#include "tone_client.h"

#include <tonebeep/tonebeep.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "call_gate.h"
#include "pc_speaker.h"
#include "stream_timing.h"
#include "thread_usage.h"
#include "timeline.h"
#include "worker_link.h"

namespace tonebeep {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The range the Windows tone service accepts; anything else fails there too.
constexpr std::uint32_t kLowestFrequencyHz = TONEBEEP_LOWEST_FREQUENCY_HZ;
constexpr std::uint32_t kHighestFrequencyHz = TONEBEEP_HIGHEST_FREQUENCY_HZ;
// "the frequency is outside 37 to 32767 Hz", built from the range above so that it cannot
// name another; an array with static storage, as tonebeep_strerror returns it.
constexpr auto kFrequencyFailureText = [] {
    std::array<char, 64> text{};
    std::size_t length = 0;
    const auto add_text = [&](std::string_view part) {
        for (const char c : part) {
            text[length++] = c;
        }
    };
    const auto add_number = [&](std::uint32_t value) {
        std::array<char, 10> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (count > 0) {
            text[length++] = digits[--count];
        }
    };
    add_text("the frequency is outside ");
    add_number(kLowestFrequencyHz);
    add_text(" to ");
    add_number(kHighestFrequencyHz);
    add_text(" Hz");
    return text;
}();
static_assert(kFrequencyFailureText.back() == '\0', "the text must end within its array");
// A pause "for ever", as the Windows call's INFINITE.
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
// Beyond the tone itself, time for starting the worker, opening the device and for the worker to
// see the device take the tone. Time the program spends stopped does not count (see
// WorkerProcess::PlayTone).
constexpr milliseconds kAnswerAllowance{750};
static_assert(tonebeep::kOpenRetryAllowance <= kAnswerAllowance / 2,
              "a first open tried again must leave time for the worker's start and the tone");
static_assert(tonebeep::kFirstTakeAllowance + std::chrono::milliseconds{150} <= kAnswerAllowance,
              "a stream waiting for its turn must be answered for before the call gives up");
// At the program's end, how long the worker may take to let the last tone be heard: the
// stream's latency and the device's lag, which the worker bounds by what the device can hold.
constexpr milliseconds kFinishAllowance{2000};
static_assert(kFinishAllowance > tonebeep::kLongestFinish,
              "the worker must be given time to let its last tone be heard");

// When a call last returned on this thread: one entered soon after needs no reading of the
// thread's usage.
thread_local steady_clock::time_point last_return_on_this_thread{};

// The thread's usage as it enters a call, if the call could count time outside the calls; read
// before anything else, so that the call's own waits are not in it.
std::optional<ThreadUsage> UsageOnEntry(steady_clock::time_point at) noexcept {
    if (at - last_return_on_this_thread < kShortestPause) {
        return std::nullopt;
    }
    return ThreadUsage::Now();
}

// A call returns: the timeline learns when, on which thread, and what the thread had used then.
void NoteReturn(Timeline& timeline) noexcept {
    const auto usage = ThreadUsage::Now();
    const auto now = steady_clock::now();
    timeline.Returned(now, std::this_thread::get_id(), usage);
    last_return_on_this_thread = now;
}

// Each thread's last outcome, as errno is.
thread_local ToneFailure last_failure;
// Which output the thread's last tone played on, or would have: kNone where no worker answered.
thread_local OutputUsed last_output = OutputUsed::kNone;

// The service's whole state in a process. Never destroyed: atexit handlers and static
// destructors of the program may call Tone in any order, before or after the end-of-program
// finish.
struct ServiceState {
    // Tones play one after the other, in the order they were called; a Tone waits for the ones
    // before to return. Interruptions cut them.
    CallGate gate;
    std::unique_ptr<tonebeep::WorkerProcess> worker;
    Timeline timeline;
    bool hooks_installed = false;
    // The end-of-program finish has run: a Tone after it lets its own tone be heard before it
    // returns.
    bool finished = false;
    // The process's settings for its later tones. Apart from `lock`, so that setting them never
    // waits for a tone playing on another thread.
    std::atomic<std::uint32_t> volume_percent{TONEBEEP_DEFAULT_VOLUME_PERCENT};
    std::mutex output_lock;
    char output[kOutputNameSize]{};  // "" for ALSA's default
};

ServiceState& State() noexcept {
    alignas(ServiceState) static unsigned char storage[sizeof(ServiceState)];
    static ServiceState* const state = new (storage) ServiceState;
    return *state;
}

// Ends the worker's stream once its last tone has been heard.
void FinishWorker(ServiceState& state) noexcept {
    if (!state.worker) {
        return;
    }
    if (state.worker->SocketIsOurs()) {
        state.worker->Finish(steady_clock::now() + kFinishAllowance);
    }
    state.worker.reset();
}

void FinishAtExit() noexcept {
    auto& state = State();
    // A Tone still running on another thread gets its tone's time; one that cannot be waited for
    // leaves the worker to see the socket close.
    if (!state.gate.TakeTurn(state.gate.Interruptions(), steady_clock::now() + kFinishAllowance)) {
        return;
    }
    const Turn turn(state.gate);
    state.finished = true;
    FinishWorker(state);
}

// In a forked child: the parent's worker is the parent's. The child forgets it (closing only its
// own copy of the socket, never signalling it) and starts one of its own at its next Tone.
void ForgetWorkerInChild() noexcept {
    auto& state = State();
    // Another thread of the parent may have held the lock at the fork; no thread of the child
    // does.
    state.gate.ResetInChild();
    new (&state.output_lock) std::mutex;
    state.worker.reset();
    state.timeline = Timeline{};
}

void InstallHooks(ServiceState& state) noexcept {
    if (state.hooks_installed) {
        return;
    }
    state.hooks_installed = true;
    ::pthread_atfork(nullptr, nullptr, &ForgetWorkerInChild);
    std::atexit(&FinishAtExit);
}

}  // namespace

std::int32_t Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept {
    auto& state = State();
    const auto since = state.gate.Interruptions();
    if (!state.gate.TakeTurn(since)) {
        last_failure = ToneFailure{TONEBEEP_ERROR_INTERRUPTED, frequency_hz};
        return 0;
    }
    const Turn turn(state.gate);
    // Counted from here: a Tone waiting for the one before it did not spend that time outside
    // the service.
    const auto entered_at = steady_clock::now();
    const auto usage = UsageOnEntry(entered_at);
    auto& timeline = state.timeline;
    last_failure = ToneFailure{TONEBEEP_OK, frequency_hz};
    const auto finish = [&](std::int32_t result, std::optional<steady_clock::time_point> end_at) {
        timeline.ToneEnded(end_at);
        NoteReturn(timeline);
        return result;
    };
    const auto fail = [&](std::int32_t code, int system_error = 0) {
        last_failure.code = code;
        last_failure.system_error = system_error;
        return finish(0, std::nullopt);
    };
    timeline.Entered(entered_at, std::this_thread::get_id(), usage);
    if (frequency_hz < kLowestFrequencyHz || frequency_hz > kHighestFrequencyHz) {
        return fail(TONEBEEP_ERROR_FREQUENCY);
    }
    const auto start_at = timeline.ToneStart(entered_at);
    const milliseconds duration{duration_ms};
    const auto deadline = entered_at + duration + kAnswerAllowance;
    InstallHooks(state);
    if (state.worker && !state.worker->SocketIsOurs()) {
        state.worker.reset();  // the host closed or reused the socket's fd: the fd is left to it
    }
    if (!state.worker) {
        tonebeep::StartError error{};
        int system_error = 0;
        state.worker = tonebeep::WorkerProcess::Start(
            std::min(deadline, steady_clock::now() + tonebeep::WorkerProcess::kStartAllowance),
            error, system_error);
        if (!state.worker) {
            switch (error) {
                case tonebeep::StartError::kNotInstalled:
                    return fail(TONEBEEP_ERROR_NO_WORKER, system_error);
                case tonebeep::StartError::kSystem:
                    return fail(TONEBEEP_ERROR_SYSTEM, system_error);
                default:
                    return fail(TONEBEEP_ERROR_WORKER);
            }
        }
    }
    char output[kOutputNameSize];
    {
        const std::lock_guard reading(state.output_lock);
        std::memcpy(output, state.output, sizeof output);
    }
    last_failure.named_output = output[0] != '\0';
    last_output = OutputUsed::kNone;
    std::optional<ToneAnswer> answer;
    if (state.gate.WaitOn(state.worker->socket_fd(), since)) {
        answer = state.worker->PlayTone(frequency_hz, duration, start_at, deadline,
                                        tonebeep::WorkerProcess::kLongestWait,
                                        {state.volume_percent.load(), output});
        state.gate.DoneWaiting();
    }
    if (!answer) {
        state.worker.reset();  // a new worker is started for the next tone
        return fail(state.gate.InterruptedSince(since) ? TONEBEEP_ERROR_INTERRUPTED
                                                       : TONEBEEP_ERROR_WORKER);
    }
    if (state.finished) {
        FinishWorker(state);
    }
    last_output = answer->output;
    last_failure.speaker = IsSpeaker(answer->output);
    if (IsSpeakerPath(output)) {
        std::memcpy(last_failure.speaker_path, output, sizeof output);
    }
    last_failure.rate_hz = answer->rate_hz;
    last_failure.system_error = answer->system_error;
    switch (answer->error) {
        case tonebeep::DeviceError::kNone:
            last_failure.code = answer->played ? TONEBEEP_OK : TONEBEEP_ERROR_DEVICE_FAILED;
            break;
        case tonebeep::DeviceError::kNoDevice:
            last_failure.code = TONEBEEP_ERROR_NO_DEVICE;
            break;
        case tonebeep::DeviceError::kUnrenderable:
            // Silence stood in for the tone: the call takes the tone's length all the same, a
            // program's first (which returns early, as its tone sounds) too.
            last_failure.code = TONEBEEP_ERROR_UNRENDERABLE;
            if (!state.gate.SleepUntil(entered_at + duration, since)) {
                return fail(TONEBEEP_ERROR_INTERRUPTED);
            }
            break;
        case tonebeep::DeviceError::kFailed:
            last_failure.code = TONEBEEP_ERROR_DEVICE_FAILED;
            break;
    }
    return finish(answer->played ? 1 : 0, answer->end_at);
}

void Pause(std::uint32_t duration_ms) noexcept {
    const auto called_at = steady_clock::now();
    const auto usage = UsageOnEntry(called_at);
    auto& state = State();
    if (duration_ms == 0) {
        ::sched_yield();
    } else if (const auto since = state.gate.Interruptions(); !state.gate.SleepUntil(
                   duration_ms == kInfinite ? std::nullopt
                                            : std::optional{called_at + milliseconds{duration_ms}},
                   since)) {
        // Cut short: the timeline takes the time it lasted for time outside the calls.
        return;
    }
    // A Tone playing on another thread keeps the timeline to itself: the pause is not held up
    // for it.
    if (!state.gate.TryTakeTurn()) {
        return;
    }
    const Turn turn(state.gate);
    auto& timeline = state.timeline;
    if (timeline.placed()) {
        timeline.Entered(called_at, std::this_thread::get_id(), usage);
        timeline.Paused(milliseconds{duration_ms});
        NoteReturn(timeline);
    }
}

int Interrupt() noexcept {
    return State().gate.Interrupt();
}

bool SetVolume(std::uint32_t percent) noexcept {
    if (percent > TONEBEEP_DEFAULT_VOLUME_PERCENT) {
        return false;
    }
    State().volume_percent.store(percent);
    return true;
}

bool SetOutput(const char* name) noexcept {
    if (name == nullptr) {
        name = "";
    }
    if (!IsOutputName(name)) {
        return false;
    }
    auto& state = State();
    const std::lock_guard writing(state.output_lock);
    std::strcpy(state.output, name);
    return true;
}

ToneFailure LastToneFailure() noexcept {
    return last_failure;
}

const char* ToneFailureText(std::int32_t code) noexcept {
    switch (code) {
        case TONEBEEP_OK:
            return "no error";
        case TONEBEEP_ERROR_FREQUENCY:
            return kFrequencyFailureText.data();
        case TONEBEEP_ERROR_NO_WORKER:
            return "the worker program is not installed";
        case TONEBEEP_ERROR_WORKER:
            return "the worker program did not answer in time";
        case TONEBEEP_ERROR_NO_DEVICE:
            return "no sound server or device";
        case TONEBEEP_ERROR_UNRENDERABLE:
            return "the device cannot carry the frequency";
        case TONEBEEP_ERROR_DEVICE_FAILED:
            return "the sound device or server stopped taking sound";
        case TONEBEEP_ERROR_SYSTEM:
            return "the worker program could not be started";
        case TONEBEEP_ERROR_INTERRUPTED:
            return "the tone was cut by tonebeep_interrupt";
        default:
            return "unknown error";
    }
}

const char* LastOutputText() noexcept {
    switch (last_output) {
        case OutputUsed::kServer:
            return "the sound server that ALSA's default output leads to, spoken to through "
                   "libpulse";
        case OutputUsed::kAlsaNamed:
            return "the ALSA output it was given by name";
        case OutputUsed::kAlsaDefault:
            return "ALSA's default output, which is no sound server's plugin";
        case OutputUsed::kAlsaNoServer:
            return "ALSA's default output: it leads to a sound server, but none answered through "
                   "libpulse";
        case OutputUsed::kSpeakerNamed:
            return "the PC speaker it was given";
        case OutputUsed::kSpeakerFallback:
            return "the PC speaker: no ALSA output could be opened";
        case OutputUsed::kNone:
            break;
    }
    return "";
}

namespace {

// Why the PC speaker could not be opened, naming its device and what to do.
int SpeakerFailure(const ToneFailure& failure, char* message, std::size_t size) noexcept {
    char found[kSpeakerPathSize]{};
    const char* path = failure.speaker_path[0] != '\0' ? failure.speaker_path
                       : FindSpeaker(found)            ? found
                                                       : nullptr;
    switch (failure.system_error) {
        case ENOENT:
            return path != nullptr
                       ? std::snprintf(message, size, "there is no device %s", path)
                       : std::snprintf(message, size,
                                       "there is no PC speaker (no input device takes tones: "
                                       "the module pcspkr is not loaded, or the machine has none)");
        case ENOTTY:
            return std::snprintf(message, size, "%s is not a PC speaker (it takes no tones)",
                                 path != nullptr ? path : "the device");
        case EACCES:
        case EPERM:
            return std::snprintf(message, size,
                                 "this user may not write to the PC speaker %s (the seat's user "
                                 "may once the package's udev rule tags it; elsewhere an "
                                 "administrator grants a group: see tonebeep(1))",
                                 path != nullptr ? path : "");
        default:
            return std::snprintf(message, size, "cannot open the PC speaker %s (%s)",
                                 path != nullptr ? path : "",
                                 failure.system_error > 0 ? ::strerrordesc_np(failure.system_error)
                                                          : "unknown error");
    }
}

}  // namespace

const char* LastToneFailureMessage() noexcept {
    static thread_local char message[PATH_MAX + 160];
    const ToneFailure& failure = last_failure;
    // What an errno adds, in English as the rest of the message.
    const auto reason = [&failure] {
        const char* text =
            failure.system_error > 0 ? ::strerrordesc_np(failure.system_error) : nullptr;
        return text != nullptr ? text : "";
    };
    const char* base = ToneFailureText(failure.code);
    int length = 0;
    switch (failure.code) {
        case TONEBEEP_OK:
            message[0] = '\0';
            return message;
        case TONEBEEP_ERROR_FREQUENCY:
            length = std::snprintf(message, sizeof message, "%u Hz is outside %u to %u Hz",
                                   failure.frequency_hz, kLowestFrequencyHz, kHighestFrequencyHz);
            break;
        case TONEBEEP_ERROR_NO_WORKER:
            if (const char* path = tonebeep::WorkerPath(); path[0] != '\0') {
                length =
                    std::snprintf(message, sizeof message, "%s (%s: %s)", base, path, reason());
            } else {
                length = std::snprintf(message, sizeof message,
                                       "%s (none beside the library, none at %s)", base,
                                       tonebeep::InstalledWorkerPath());
            }
            break;
        case TONEBEEP_ERROR_UNRENDERABLE:
            length =
                std::snprintf(message, sizeof message,
                              "the device cannot carry %u Hz (it runs at %u Hz: at most %u Hz)",
                              failure.frequency_hz, failure.rate_hz,
                              failure.rate_hz > 0 ? (failure.rate_hz - 1) / 2 : 0);
            break;
        case TONEBEEP_ERROR_NO_DEVICE:
            if (failure.speaker) {
                length = SpeakerFailure(failure, message, sizeof message);
                break;
            }
            // ALSA knows no output of a name it was given, or no card of a number.
            if (failure.named_output && failure.system_error == ENOENT) {
                length = std::snprintf(message, sizeof message, "no output of that name");
                break;
            }
            [[fallthrough]];
        default:
            length = reason()[0] != '\0'
                         ? std::snprintf(message, sizeof message, "%s (%s)", base, reason())
                         : std::snprintf(message, sizeof message, "%s", base);
            break;
    }
    // One line on a terminal, whatever a path held.
    for (int i = 0; i < length && i < static_cast<int>(sizeof message) - 1; ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte < 0x20 || byte == 0x7f) {
            message[i] = '?';
        }
    }
    return message;
}

}  // namespace tonebeep
