// What the library's calls share in a process: the one worker, the turn its calls take, the
// program's timeline and settings, and each thread's last outcome.
#pragma once

#include <tonebeep/tonebeep.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "call_gate.h"
#include "output_name.h"
#include "stream_timing.h"
#include "timeline.h"
#include "tone_client.h"
#include "worker_link.h"
#include "worker_protocol.h"

namespace tonebeep {

// Beyond the tone itself, time for starting the worker, opening the device and for the worker to
// see the device take the tone. Time the program spends stopped does not count (see
// WorkerProcess::PlayTone).
inline constexpr std::chrono::milliseconds kAnswerAllowance{750};
static_assert(tonebeep::kOpenRetryAllowance <= kAnswerAllowance / 2,
              "a first open tried again must leave time for the worker's start and the tone");
static_assert(tonebeep::kFirstTakeAllowance + std::chrono::milliseconds{150} <= kAnswerAllowance,
              "a stream waiting for its turn must be answered for before the call gives up");
// At the program's end, how long the worker may take to let the last tone be heard: the
// stream's latency and the device's lag, which the worker bounds by what the device can hold.
inline constexpr std::chrono::milliseconds kFinishAllowance{2000};
static_assert(kFinishAllowance > tonebeep::kLongestFinish,
              "the worker must be given time to let its last tone be heard");

// The service's whole state in a process. Never destroyed: atexit handlers and static
// destructors of the program may call Tone in any order, before or after the end-of-program
// finish.
struct ServiceState {
    // Tones and sounds play one after the other, in the order they were called; a call waits
    // for the ones before to return. Interruptions cut them.
    CallGate gate;
    std::unique_ptr<WorkerProcess> worker;
    Timeline timeline;
    bool hooks_installed = false;
    // The end-of-program finish has run: a Tone after it lets its own tone be heard before it
    // returns.
    bool finished = false;
    // The process's settings for its later tones and sounds. Apart from the turn, so that
    // setting them never waits for a tone playing on another thread.
    std::atomic<std::uint32_t> volume_percent{TONEBEEP_DEFAULT_VOLUME_PERCENT};
    std::mutex output_lock;
    char output[kOutputNameSize]{};  // "" for ALSA's default

    void ReadOutput(char (&into)[kOutputNameSize]) noexcept;
};

ServiceState& State() noexcept;

// With the turn held: a worker that answers, started where there is none (the first call, or
// the first after a failure), by `deadline`. TONEBEEP_OK, else the TONEBEEP_ERROR_ code of why
// none could be had, with an errno in `system_error`. Installs the process's fork and exit
// hooks on first use.
std::int32_t EnsureWorker(ServiceState& state, std::chrono::steady_clock::time_point deadline,
                          int& system_error) noexcept;
// Ends the worker's stream once its last tone has been heard.
void FinishWorker(ServiceState& state) noexcept;
// With the turn held, after a request to the worker: with no answer the worker is dropped (a new
// one is started for the next call) and the reason returned, TONEBEEP_ERROR_INTERRUPTED where
// the call was cut since `since`, else TONEBEEP_ERROR_WORKER; an answer after the program's end
// has its worker finished at once. TONEBEEP_OK when it answered.
std::int32_t AfterRequest(ServiceState& state, bool answered, std::uint64_t since) noexcept;

// The calling thread's last outcome, as errno is, and which output it played on, or would have
// (kNone where no worker answered).
ToneFailure& LastFailure() noexcept;
OutputUsed& LastOutput() noexcept;

}  // namespace tonebeep
