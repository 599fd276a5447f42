// Owns one file descriptor and closes it once.
#pragma once

#include <unistd.h>

#include <utility>

namespace tonebeep {

// Ownership moves but is never copied: a moved-from object is left at -1, the value for nothing
// held, so its destructor closes nothing.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // The source is emptied before the reset, so moving an object onto itself keeps its
        // descriptor: holding 5, it drops to -1, closes nothing and takes 5 back.
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up the fd without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held before taking over `fd`, which must therefore not be the descriptor
    // already held.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace tonebeep
