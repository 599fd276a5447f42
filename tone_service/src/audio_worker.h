// The device work of Beep runs in a worker process of its own.
//
// ALSA calls give no bound on their time: a stalled sound server blocks an open or a write for
// as long as it stays stalled. In a worker process every request has a deadline that can be
// enforced by ending the process, which also closes its stream on the server at once. The worker
// keeps the stream running between requests, outlives any number of them, and is started again
// on the next request after it has failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "unique_fd.h"

namespace tone_service {

struct ToneAnswer {
    bool played;
    // When the tone ends in the stream's schedule: its last sample is then the stream's latency
    // away from the listener.
    std::chrono::steady_clock::time_point end_at;
};

// One running worker process; ending the object ends the process.
class WorkerProcess {
  public:
    // nullptr when no process could be started.
    static std::unique_ptr<WorkerProcess> Start() noexcept;

    WorkerProcess(WorkerProcess&&) = delete;
    WorkerProcess& operator=(WorkerProcess&&) = delete;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    // Lets the worker finish what it has queued, within a bound, then makes sure it is gone.
    ~WorkerProcess();

    // Asks for one tone, meant to start at `start_at`, and waits for the answer until `deadline`,
    // which is moved on by any time this process was stopped; it waits in pieces of at most
    // `longest_wait`, so that such a stop is seen. nullopt: no answer in time or the worker is
    // gone; the caller must then discard this worker.
    std::optional<ToneAnswer> PlayTone(
        std::uint32_t frequency_hz, std::chrono::milliseconds duration,
        std::chrono::steady_clock::time_point start_at,
        std::chrono::steady_clock::time_point deadline,
        std::chrono::milliseconds longest_wait = kLongestWait) noexcept;

    // Short enough that a stop of the program is measured to within it, long enough to cost the
    // program next to nothing in wake-ups.
    static constexpr std::chrono::milliseconds kLongestWait{250};

  private:
    WorkerProcess(pid_t pid, UniqueFd socket) noexcept : pid_(pid), socket_(std::move(socket)) {}
    bool Reap(std::chrono::steady_clock::time_point give_up) noexcept;

    pid_t pid_;
    UniqueFd socket_;
};

// Serves tone requests from `socket_fd` until it closes; never returns.
[[noreturn]] void RunWorker(int socket_fd) noexcept;

}  // namespace tone_service
