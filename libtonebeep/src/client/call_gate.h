// Who plays next, and which calls an interruption cuts.
//
// A process's tones play one after the other: a tone takes its turn in the order the calls
// arrived, so no thread waits for ever while others keep taking the turn. tonebeep_interrupt
// cuts every tone and pause that has been called and not yet returned: a call notes the count of
// interruptions as it enters, and every wait of it ends as soon as the count has moved on. A tone
// waiting for its worker's answer has its socket shut down, which ends the wait and, as when the
// program is gone, makes the worker drop its stream at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace tonebeep {

class CallGate {
  public:
    using Clock = std::chrono::steady_clock;

    // The interruptions so far, as a call notes them when it enters.
    [[nodiscard]] std::uint64_t Interruptions() noexcept;
    // There has been one since `since`.
    [[nodiscard]] bool InterruptedSince(std::uint64_t since) noexcept;

    // Waits for the turn, behind every call that asked before. False when interrupted since
    // `since`, or at `give_up_at`, first; the turn is then not held.
    [[nodiscard]] bool TakeTurn(
        std::uint64_t since, std::optional<Clock::time_point> give_up_at = std::nullopt) noexcept;
    // The turn when nobody holds it or waits for it, else false at once.
    [[nodiscard]] bool TryTakeTurn() noexcept;
    void EndTurn() noexcept;

    // Sleeps until `wake_at` (none: for ever), signals notwithstanding. False when interrupted
    // first.
    bool SleepUntil(std::optional<Clock::time_point> wake_at, std::uint64_t since) noexcept;

    // The turn's holder waits on `socket_fd` for its worker until DoneWaiting: an interruption
    // shuts the socket down. False, and nothing noted, when interrupted since `since` already.
    // With `for_sound`, it waits for a sound's end, which StopAwaitedSound may bring about.
    [[nodiscard]] bool WaitOn(int socket_fd, std::uint64_t since, bool for_sound = false) noexcept;
    void DoneWaiting() noexcept;
    // Where the turn's holder waits for a sound's end: sends `request` on its socket, which the
    // worker reads between the pieces of the sound, and returns true. False, with nothing sent,
    // where none waits.
    bool StopAwaitedSound(const void* request, std::size_t size) noexcept;
    [[nodiscard]] bool AwaitingSound() noexcept;

    // Cuts every call in progress. Returns how many there were: holding the turn, waiting for
    // it, or sleeping.
    int Interrupt() noexcept;

    // In a forked child, whose only thread is the one that forked: no call is in progress there,
    // though another thread of the parent may have held the lock or waited. What the gate holds
    // is kept (its memory is the child's copy), its lock and condition made anew.
    void ResetInChild() noexcept;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t interruptions_ = 0;
    bool held_ = false;
    // The tickets of the calls waiting for the turn, in the order they asked.
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
    int sleeping_ = 0;
    int socket_fd_ = -1;
    bool waiting_for_sound_ = false;
};

// The turn, held for a scope.
class Turn {
  public:
    explicit Turn(CallGate& gate) noexcept : gate_(gate) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { gate_.EndTurn(); }

  private:
    CallGate& gate_;
};

}  // namespace tonebeep
