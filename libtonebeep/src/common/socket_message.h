// A message of one buffer, with room for ancillary data (credentials, fds), as sendmsg and
// recvmsg take it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace tonebeep {

template <std::size_t kControlBytes>
class SocketMessage {
  public:
    SocketMessage(void* data, std::size_t size) noexcept : buffer_{data, size} {
        header.msg_iov = &buffer_;
        header.msg_iovlen = 1;
        header.msg_control = control_;
        header.msg_controllen = sizeof control_;
    }
    // The header points into this object.
    SocketMessage(const SocketMessage&) = delete;
    SocketMessage& operator=(const SocketMessage&) = delete;

    msghdr header{};

  private:
    iovec buffer_;
    alignas(cmsghdr) char control_[kControlBytes]{};
};

}  // namespace tonebeep
