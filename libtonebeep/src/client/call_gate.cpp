/*
 * Serializes calls on one mutex and one condition variable that turn waiters and sleepers share. A
 * caller reads the interruption count first and passes it to its later waits, which fail once the
 * count differs. The turn's holder registers its socket with WaitOn before blocking on it and
 * clears it with DoneWaiting, so Interrupt and StopAwaitedSound can reach that socket from other
 * threads.
 */
#include "call_gate.h"

#include <sys/socket.h>

#include <algorithm>
#include <new>

namespace tonebeep {

std::uint64_t CallGate::Interruptions() noexcept {
    const std::lock_guard held(mutex_);
    return interruptions_;
}

bool CallGate::InterruptedSince(std::uint64_t since) noexcept {
    const std::lock_guard held(mutex_);
    return interruptions_ != since;
}

bool CallGate::TakeTurn(std::uint64_t since, std::optional<Clock::time_point> give_up_at) noexcept {
    std::unique_lock held(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const auto mine = [&] {
        return interruptions_ != since || (!held_ && waiting_.front() == ticket);
    };
    const bool woken = give_up_at ? changed_.wait_until(held, *give_up_at, mine)
                                  : (changed_.wait(held, mine), true);
    // An interruption also satisfies the predicate, so the count is checked again before the turn
    // is taken.
    if (woken && interruptions_ == since) {
        waiting_.pop_front();
        held_ = true;
        return true;
    }
    // The ticket may stand anywhere in the queue, since a timeout or interruption does not wait
    // for the front.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();  // the one behind may be first now
    return false;
}

bool CallGate::TryTakeTurn() noexcept {
    const std::lock_guard held(mutex_);
    // After EndTurn the turn is free while the front waiter has yet to wake; checking the queue
    // too keeps this call from overtaking it.
    if (held_ || !waiting_.empty()) {
        return false;
    }
    held_ = true;
    return true;
}

void CallGate::EndTurn() noexcept {
    {
        const std::lock_guard held(mutex_);
        held_ = false;
    }
    // Waking just one thread might pick a sleeper or a later ticket, leaving the front waiter
    // asleep.
    changed_.notify_all();
}

bool CallGate::SleepUntil(std::optional<Clock::time_point> wake_at, std::uint64_t since) noexcept {
    std::unique_lock held(mutex_);
    ++sleeping_;
    const auto interrupted = [&] { return interruptions_ != since; };
    // The condition variable's waits are on the monotonic clock and resume after signals.
    if (wake_at) {
        changed_.wait_until(held, *wake_at, interrupted);
    } else {
        changed_.wait(held, interrupted);
    }
    --sleeping_;
    return !interrupted();
}

bool CallGate::WaitOn(int socket_fd, std::uint64_t since, bool for_sound) noexcept {
    const std::lock_guard held(mutex_);
    // Checked under the lock that Interrupt takes: it has either moved the count already or will
    // find the socket noted here.
    if (interruptions_ != since) {
        return false;
    }
    socket_fd_ = socket_fd;
    waiting_for_sound_ = for_sound;
    return true;
}

void CallGate::DoneWaiting() noexcept {
    const std::lock_guard held(mutex_);
    socket_fd_ = -1;
    waiting_for_sound_ = false;
}

bool CallGate::StopAwaitedSound(const void* request, std::size_t size) noexcept {
    const std::lock_guard held(mutex_);
    if (socket_fd_ < 0 || !waiting_for_sound_) {
        return false;
    }
    // One message, whole or not at all, beside the waiting call's receive.
    ::send(socket_fd_, request, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
}

bool CallGate::AwaitingSound() noexcept {
    const std::lock_guard held(mutex_);
    return socket_fd_ >= 0 && waiting_for_sound_;
}

void CallGate::ResetInChild() noexcept {
    new (&mutex_) std::mutex;
    new (&changed_) std::condition_variable;
    held_ = false;
    waiting_.clear();
    sleeping_ = 0;
    socket_fd_ = -1;
    waiting_for_sound_ = false;
}

int CallGate::Interrupt() noexcept {
    int in_progress = 0;
    {
        const std::lock_guard held(mutex_);
        ++interruptions_;
        if (socket_fd_ >= 0) {
            // The fd stays open, and so this process's, until the waiting call is done with it.
            ::shutdown(socket_fd_, SHUT_RDWR);
        }
        // Counted before the lock is released, so no woken call has left yet: a holder, two
        // waiters and one sleeper give 4.
        in_progress = (held_ ? 1 : 0) + static_cast<int>(waiting_.size()) + sleeping_;
    }
    changed_.notify_all();
    return in_progress;
}

}  // namespace tonebeep
