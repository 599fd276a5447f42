#include "tone_service/tone_service.h"

#include <tonebeep/tonebeep.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "audio_worker.h"
#include "sleep_until.h"
#include "stream_timing.h"
#include "thread_usage.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using tone_service::kShortestPause;
using tone_service::OnlyKeptFromProcessor;
using tone_service::ThreadUsage;

// The range the Windows tone service accepts; anything else fails there too.
constexpr std::uint32_t kLowestFrequencyHz = TONEBEEP_LOWEST_FREQUENCY_HZ;
constexpr std::uint32_t kHighestFrequencyHz = TONEBEEP_HIGHEST_FREQUENCY_HZ;
// Sleep's "for ever", as the Windows service's INFINITE.
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
// Beyond the tone itself, time for starting the worker, opening the device and for the worker to
// see the device take the tone. Time the program spends stopped does not count (see
// WorkerProcess::PlayTone).
constexpr milliseconds kAnswerAllowance{750};
static_assert(tone_service::kOpenRetryAllowance <= kAnswerAllowance / 2,
              "a first open tried again must leave time for the worker's start and the tone");
static_assert(tone_service::kFirstTakeAllowance + std::chrono::milliseconds{150} <=
                  kAnswerAllowance,
              "a stream waiting for its turn must be answered for before the call gives up");
// How far in the past the moment a call is due may lie and the tone still be placed there: the
// wake-ups of a busy machine and a stall of the program inside the service's calls of 150 ms and
// more. A stream with the full lead keeps a little more of its schedule unwritten between tones;
// one with a shorter lead (a program's short first tone) less, and a call later than that finds
// its place written and is placed as soon as the stream allows.
constexpr milliseconds kCatchUp{200};
static_assert(kCatchUp < tone_service::kUnwrittenAhead,
              "a late tone's place must still be free in the stream");
// At the program's end, how long the worker may take to let the last tone be heard: the
// stream's latency and the device's lag, which the worker bounds by what the device can hold.
constexpr milliseconds kFinishAllowance{2000};
static_assert(kFinishAllowance > tone_service::kLongestFinish,
              "the worker must be given time to let its last tone be heard");

// Where the program stands in the stream's schedule (which runs the stream's latency ahead of the
// listener). A program that calls Beep, then pauses or works, then calls Beep again means its
// tones exactly that far apart: the next tone is due at the end of the last one, plus the pauses
// asked of Sleep since, plus the time the program spent outside the service's calls. What the
// machine adds inside the service's own calls (a wake-up, a stall while Beep waits, a Sleep that
// overslept) is not counted, so it does not pile up over a sweep; nor, outside them, is the
// program's code from one call to the next, kept from a processor for a while by a busy machine.
struct Timeline {
    std::optional<steady_clock::time_point> last_tone_end;
    nanoseconds requested_pauses{0};
    nanoseconds outside_calls{0};
    // When the last call of the service returned, on which thread, and that thread's usage then.
    steady_clock::time_point last_return{};
    std::thread::id returned_on;
    std::optional<ThreadUsage> usage_at_return;

    // `usage`: the calling thread's, read as it entered, where it came late enough to matter.
    void Entered(steady_clock::time_point at, const std::optional<ThreadUsage>& usage) noexcept {
        if (!last_tone_end) {
            return;
        }
        const auto outside = at - last_return;
        if (outside < kShortestPause) {
            return;
        }
        if (usage && usage_at_return && returned_on == std::this_thread::get_id() &&
            OnlyKeptFromProcessor(*usage_at_return, *usage)) {
            return;  // no pause: the calls' own cost, and the time another thread had the processor
        }
        outside_calls += outside;
    }
    void Returned() noexcept {
        usage_at_return = ThreadUsage::Now();
        returned_on = std::this_thread::get_id();
        last_return = steady_clock::now();
        last_return_on_this_thread = last_return;
    }
    // The thread's usage as it enters a call, if the call could count time outside the calls;
    // read before anything else, so that the call's own waits are not in it.
    static std::optional<ThreadUsage> UsageOnEntry(steady_clock::time_point at) noexcept {
        if (at - last_return_on_this_thread < kShortestPause) {
            return std::nullopt;
        }
        return ThreadUsage::Now();
    }
    // When a call last returned on this thread: one entered soon after needs no reading.
    static thread_local steady_clock::time_point last_return_on_this_thread;
    // None while the program has no timeline: its first tone is then heard at once.
    [[nodiscard]] std::optional<steady_clock::time_point> ToneStart(
        steady_clock::time_point called_at) const {
        if (!last_tone_end) {
            return std::nullopt;
        }
        const auto due = *last_tone_end + requested_pauses + outside_calls;
        return due + kCatchUp < called_at || due > called_at ? called_at : due;
    }
    void ToneEnded(std::optional<steady_clock::time_point> end_at) noexcept {
        last_tone_end = end_at;
        requested_pauses = nanoseconds{0};
        outside_calls = nanoseconds{0};
    }
};

thread_local steady_clock::time_point Timeline::last_return_on_this_thread{};

// Each thread's last outcome, as errno is.
thread_local ToneFailure last_failure;

// The service's whole state in a process. Never destroyed: atexit handlers and static
// destructors of the program may call Beep in any order, before or after the end-of-program
// finish.
struct ServiceState {
    // Beeps play one after the other; a Beep waits for the one before to return.
    std::timed_mutex lock;
    std::unique_ptr<tone_service::WorkerProcess> worker;
    Timeline timeline;
    bool hooks_installed = false;
    // The end-of-program finish has run: a Beep after it lets its own tone be heard before it
    // returns.
    bool finished = false;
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
    // A Beep still running on another thread gets its tone's time; one that cannot be waited for
    // leaves the worker to see the socket close.
    std::unique_lock held(state.lock, std::defer_lock);
    if (!held.try_lock_for(kFinishAllowance)) {
        return;
    }
    state.finished = true;
    FinishWorker(state);
}

// In a forked child: the parent's worker is the parent's. The child forgets it (closing only its
// own copy of the socket, never signalling it) and starts one of its own at its next Beep.
void ForgetWorkerInChild() noexcept {
    auto& state = State();
    // Another thread of the parent may have held the lock at the fork; no thread of the child
    // does.
    new (&state.lock) std::timed_mutex;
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

std::int32_t Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept {
    auto& state = State();
    const std::lock_guard held(state.lock);
    // Counted from here: a Beep waiting for the one before it did not spend that time outside
    // the service.
    const auto entered_at = steady_clock::now();
    const auto usage = Timeline::UsageOnEntry(entered_at);
    auto& timeline = state.timeline;
    last_failure = ToneFailure{TONEBEEP_OK, frequency_hz};
    const auto finish = [&](std::int32_t result, std::optional<steady_clock::time_point> end_at) {
        timeline.ToneEnded(end_at);
        timeline.Returned();
        return result;
    };
    const auto fail = [&](std::int32_t code, int system_error = 0) {
        last_failure.code = code;
        last_failure.system_error = system_error;
        return finish(0, std::nullopt);
    };
    timeline.Entered(entered_at, usage);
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
        tone_service::StartError error{};
        int system_error = 0;
        state.worker = tone_service::WorkerProcess::Start(
            std::min(deadline, steady_clock::now() + tone_service::WorkerProcess::kStartAllowance),
            error, system_error);
        if (!state.worker) {
            switch (error) {
                case tone_service::StartError::kNotInstalled:
                    return fail(TONEBEEP_ERROR_NO_WORKER, system_error);
                case tone_service::StartError::kSystem:
                    return fail(TONEBEEP_ERROR_SYSTEM, system_error);
                default:
                    return fail(TONEBEEP_ERROR_WORKER);
            }
        }
    }
    const auto answer = state.worker->PlayTone(frequency_hz, duration, start_at, deadline);
    if (!answer) {
        state.worker.reset();  // a new worker is started for the next tone
        return fail(TONEBEEP_ERROR_WORKER);
    }
    if (state.finished) {
        FinishWorker(state);
    }
    last_failure.rate_hz = answer->rate_hz;
    last_failure.system_error = answer->system_error;
    switch (answer->error) {
        case tone_service::DeviceError::kNone:
            last_failure.code = answer->played ? TONEBEEP_OK : TONEBEEP_ERROR_DEVICE_FAILED;
            break;
        case tone_service::DeviceError::kNoDevice:
            last_failure.code = TONEBEEP_ERROR_NO_DEVICE;
            break;
        case tone_service::DeviceError::kUnrenderable:
            // Silence stood in for the tone: the call takes the tone's length all the same, a
            // program's first (which returns early, as its tone sounds) too.
            last_failure.code = TONEBEEP_ERROR_UNRENDERABLE;
            tone_service::SleepUntil(entered_at + duration);
            break;
        case tone_service::DeviceError::kFailed:
            last_failure.code = TONEBEEP_ERROR_DEVICE_FAILED;
            break;
    }
    return finish(answer->played ? 1 : 0, answer->end_at);
}

void Sleep(std::uint32_t duration_ms) noexcept {
    const auto called_at = steady_clock::now();
    const auto usage = Timeline::UsageOnEntry(called_at);
    if (duration_ms == 0) {
        ::sched_yield();
    } else if (duration_ms == kInfinite) {
        for (;;) {
            ::pause();
        }
    } else {
        tone_service::SleepUntil(called_at + milliseconds{duration_ms});
    }
    // A Beep playing on another thread keeps the timeline to itself: the pause is not held up
    // for it.
    auto& state = State();
    const std::unique_lock held(state.lock, std::try_to_lock);
    auto& timeline = state.timeline;
    if (held && timeline.last_tone_end) {
        // A Sleep counts as asked, however long it really took.
        timeline.Entered(called_at, usage);
        timeline.requested_pauses += milliseconds{duration_ms};
        timeline.Returned();
    }
}

ToneFailure LastToneFailure() noexcept {
    return last_failure;
}

const char* ToneFailureText(std::int32_t code) noexcept {
    switch (code) {
        case TONEBEEP_OK:
            return "no error";
        case TONEBEEP_ERROR_FREQUENCY:
            return "the frequency is outside 37 to 32767 Hz";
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
        default:
            return "unknown error";
    }
}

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
            if (const char* path = tone_service::WorkerPath(); path[0] != '\0') {
                length =
                    std::snprintf(message, sizeof message, "%s (%s: %s)", base, path, reason());
            } else {
                length = std::snprintf(message, sizeof message,
                                       "%s (none beside the library, none at %s)", base,
                                       tone_service::InstalledWorkerPath());
            }
            break;
        case TONEBEEP_ERROR_UNRENDERABLE:
            length =
                std::snprintf(message, sizeof message,
                              "the device cannot carry %u Hz (it runs at %u Hz: at most %u Hz)",
                              failure.frequency_hz, failure.rate_hz,
                              failure.rate_hz > 0 ? (failure.rate_hz - 1) / 2 : 0);
            break;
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
