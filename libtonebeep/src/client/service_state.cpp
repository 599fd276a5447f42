#include "service_state.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tonebeep {
namespace {

using std::chrono::steady_clock;

thread_local ToneFailure last_failure;
thread_local OutputUsed last_output = OutputUsed::kNone;

}  // namespace

void FinishWorker(ServiceState& state) noexcept {
    if (!state.worker) {
        return;
    }
    if (state.worker->SocketIsOurs()) {
        state.worker->Finish(steady_clock::now() + kFinishAllowance);
    }
    state.worker.reset();
}

namespace {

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

void ServiceState::ReadOutput(char (&into)[kOutputNameSize]) noexcept {
    const std::lock_guard reading(output_lock);
    std::memcpy(into, output, sizeof into);
}

ServiceState& State() noexcept {
    alignas(ServiceState) static unsigned char storage[sizeof(ServiceState)];
    static ServiceState* const state = new (storage) ServiceState;
    return *state;
}

std::int32_t EnsureWorker(ServiceState& state, steady_clock::time_point deadline,
                          int& system_error) noexcept {
    InstallHooks(state);
    if (state.worker && !state.worker->SocketIsOurs()) {
        state.worker.reset();  // the host closed or reused the socket's fd: the fd is left to it
    }
    if (!state.worker) {
        tonebeep::StartError error{};
        state.worker = tonebeep::WorkerProcess::Start(
            std::min(deadline, steady_clock::now() + tonebeep::WorkerProcess::kStartAllowance),
            error, system_error);
        if (!state.worker) {
            switch (error) {
                case tonebeep::StartError::kNotInstalled:
                    return TONEBEEP_ERROR_NO_WORKER;
                case tonebeep::StartError::kSystem:
                    return TONEBEEP_ERROR_SYSTEM;
                default:
                    return TONEBEEP_ERROR_WORKER;
            }
        }
    }
    return TONEBEEP_OK;
}

std::int32_t AfterRequest(ServiceState& state, bool answered, std::uint64_t since) noexcept {
    if (!answered) {
        state.worker.reset();
        return state.gate.InterruptedSince(since) ? TONEBEEP_ERROR_INTERRUPTED
                                                  : TONEBEEP_ERROR_WORKER;
    }
    if (state.finished) {
        FinishWorker(state);
    }
    return TONEBEEP_OK;
}

ToneFailure& LastFailure() noexcept {
    return last_failure;
}

OutputUsed& LastOutput() noexcept {
    return last_output;
}

}  // namespace tonebeep
