// The device work of a tone runs in a worker process of its own, a small program of its own
// (tonebeep-worker) started with posix_spawn.
//
// ALSA calls give no bound on their time: a stalled sound server blocks an open or a write for
// as long as it stays stalled. In a worker process every request has a deadline that can be
// enforced by ending the process, which also closes its stream on the server at once. The worker
// keeps the stream running between requests, outlives any number of them, and is started again
// on the next request after it has failed.
//
// The worker is spawned, not forked: a fork of a host with other threads may copy a lock one of
// them held, and would carry the host's signal handlers and mask into libasound's process. It is
// not this process's child either (it forks once more and its parent exits at once), so a host
// that waits for every child never meets it. Its life follows its socket: at a plain end of the
// socket (the program was killed or interrupted) it drops its stream and exits at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <tonebeep/tonebeep.h>

#include "output_name.h"
#include "unique_fd.h"
#include "worker_protocol.h"

namespace tonebeep {

struct ToneAnswer {
    // The tone sounded (a frequency the device cannot carry is a tone's length of silence).
    bool played;
    // When the tone ends in the stream's schedule: its last sample is then the stream's latency
    // away from the listener.
    std::chrono::steady_clock::time_point end_at;
    // Why it did not sound, as the worker saw it.
    DeviceError error = DeviceError::kNone;
    int system_error = 0;
    std::uint32_t rate_hz = 0;
    // Which output played it, or would have.
    OutputUsed output = OutputUsed::kNone;
};

struct SoundAnswer {
    bool started;
    // When its first time through will have been heard (time_point::max() for a looped one).
    std::chrono::steady_clock::time_point heard_by;
    DeviceError error = DeviceError::kNone;
    // For kNotSound: the worker's SoundFault.
    std::uint32_t fault = 0;
    int system_error = 0;
    OutputUsed output = OutputUsed::kNone;
};

// What a tone plays with besides its frequency and length: its level and its output.
struct ToneSettings {
    std::uint32_t volume_percent = TONEBEEP_DEFAULT_VOLUME_PERCENT;
    const char* output = "";  // an output's name, IsOutputName; "" for the default
};

// Why no worker could be had.
enum class StartError : std::uint8_t {
    kNone,
    kNotInstalled,  // no worker program where it is looked for, or not one that can be run
    kSystem,        // this process could not make the socket or the process: `system_error`
    kNoAnswer,      // it started but did not say it was ready in time, or ended
};

// Where the worker program is: $TONEBEEP_WORKER, else tonebeep-worker beside the binary that
// holds this code, else the installed one. Empty when none of them exists.
const char* WorkerPath() noexcept;
// Where the installed worker is looked for.
const char* InstalledWorkerPath() noexcept;

// One running worker process, reached through a socket this object owns.
class WorkerProcess {
  public:
    // nullptr when no worker could be started and heard from by `deadline`, with the reason in
    // `error` (and an errno in `system_error`). Every wait in it ends by `deadline`: for the
    // process it spawned to hand the worker on, and for the worker's word that it is ready.
    //
    // A caller with raised privileges (setuid, setgid, file capabilities) has the worker run
    // with its real user and group ids: libasound reads its configuration and plugins from the
    // environment, which is the user's, so it must run with the user's rights alone.
    static std::unique_ptr<WorkerProcess> Start(std::chrono::steady_clock::time_point deadline,
                                                StartError& error, int& system_error) noexcept;
    static std::unique_ptr<WorkerProcess> Start() noexcept {
        StartError error{};
        int system_error = 0;
        return Start(std::chrono::steady_clock::now() + kStartAllowance, error, system_error);
    }

    WorkerProcess(WorkerProcess&&) = delete;
    WorkerProcess& operator=(WorkerProcess&&) = delete;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    // Closes the socket, if it is still this object's: the worker drops its stream and exits. A
    // socket fd that a host closed or replaced is left alone: it is the host's now.
    ~WorkerProcess();

    // False when the fd recorded as the socket has been closed or replaced by someone else.
    [[nodiscard]] bool SocketIsOurs() const noexcept;

    // Asks for one tone, meant to start at `start_at` (none: at once), and waits for the answer
    // until `deadline`, which is moved on by any time this process was stopped. The wait wakes
    // for the answer, the deadline or a stop only, in pieces of at most `longest_wait` (tests cut
    // it up). nullopt: no answer in time or the worker is gone (and ended); the caller must then
    // discard this worker.
    std::optional<ToneAnswer> PlayTone(
        std::uint32_t frequency_hz, std::chrono::milliseconds duration,
        std::optional<std::chrono::steady_clock::time_point> start_at,
        std::chrono::steady_clock::time_point deadline,
        std::chrono::milliseconds longest_wait = kLongestWait,
        const ToneSettings& settings = ToneSettings{}) noexcept;

    // Asks for a sound, read from `file_fd` (a regular file or a memfd: the worker gets its own
    // copy of the fd), played as `sound_flags` say (SoundFlag), and waits for the answer that it
    // has started until `deadline`, as PlayTone waits. nullopt as for PlayTone.
    std::optional<SoundAnswer> PlaySound(int file_fd, std::uint32_t sound_flags,
                                         std::chrono::steady_clock::time_point deadline,
                                         const ToneSettings& settings) noexcept;
    // Waits for the end of a sound asked for with kTellEnd, until `deadline`: true when it was
    // heard to its end, false when stopped; nullopt as for PlayTone.
    std::optional<bool> AwaitSoundEnd(std::chrono::steady_clock::time_point deadline) noexcept;
    // Asks the worker to stop its sound; it answers only a sound whose end is waited for.
    void StopSound() noexcept;

    // Asks the worker to let its last tone be heard and waits for it, until `deadline`; a
    // worker that has not answered by then is ended.
    void Finish(std::chrono::steady_clock::time_point deadline) noexcept;

    // Ends the worker at once (it is stuck, or a late answer must not be taken for a later
    // request). Only ever the worker: the process that sent its ready message, as the kernel
    // names the sender of a message on the socket, signalled through a pidfd (or by pid) while
    // the socket shows it alive, so never a process named in a message, nor one that took its
    // pid after it.
    void End() noexcept;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The socket, for an interruption to shut down while a tone waits on it.
    [[nodiscard]] int socket_fd() const noexcept { return socket_.get(); }

    // A wait for the worker is one, up to its deadline: each wake-up is a switch of this process
    // and of the processor's, and a stop is seen without them.
    static constexpr std::chrono::milliseconds kLongestWait = std::chrono::milliseconds::max();

    // Starting the program and hearing from it, on a machine that is busy or emulated.
    static constexpr std::chrono::milliseconds kStartAllowance{2000};

  private:
    explicit WorkerProcess(UniqueFd socket) noexcept;
    // Waits until `deadline` for the worker's word that it is ready, and takes its sender, as
    // the kernel names it, for the worker: false when none came, or it came from no process or
    // from `spawned`, the process that was to hand the worker on.
    bool AwaitHello(std::chrono::steady_clock::time_point deadline, pid_t spawned) noexcept;
    // Waits for one reply until `deadline`, moved on by any time this process was stopped (the
    // moved deadline is left in it). `sender` receives the process id of its sender, as the
    // kernel gives it.
    std::optional<WorkerReply> Receive(std::chrono::steady_clock::time_point& deadline,
                                       std::chrono::milliseconds longest_wait,
                                       pid_t* sender = nullptr) noexcept;
    // Waits for a tone's reply as Receive does; for a tone that may sound on the PC speaker,
    // which sounds on whatever becomes of the worker, turns the speaker off itself once the tone
    // should have ended (`off_at`, or where the worker placed it) with no reply, and once the
    // worker is found gone or stuck.
    std::optional<WorkerReply> ReceiveTone(std::chrono::steady_clock::time_point deadline,
                                           std::chrono::milliseconds longest_wait,
                                           const char* output, bool on_speaker,
                                           std::chrono::steady_clock::time_point off_at) noexcept;
    [[nodiscard]] bool HungUp() const noexcept;

    // The worker's pid, as the kernel gave it with its ready message.
    pid_t pid_ = 0;
    UniqueFd socket_;
    // The socket's identity, to tell it from another file a host put at the same number.
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    // Whether this worker's default output may be the PC speaker: not known until it has
    // answered a tone there.
    bool default_on_speaker_ = true;
    // The last tone may have sounded on the speaker, named so: a finish that the worker does not
    // answer turns it off (the speaker sounds on for its lead after the tone's answer).
    bool last_on_speaker_ = false;
    char last_output_[kOutputNameSize]{};
};

}  // namespace tonebeep
