#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "oxcore/ncomm/server_interrupt.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::ncomm::detail {

ChannelInterrupt::ChannelInterrupt(io::Handle pipe) : handle_(io::kInvalidHandle) {
  const int copy = fcntl(static_cast<int>(pipe), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) system::ThrowPosixError(errno, "fcntl(F_DUPFD_CLOEXEC) failed");
  handle_ = static_cast<io::Handle>(copy);
}

ChannelInterrupt::~ChannelInterrupt() {
  if (handle_ != io::kInvalidHandle) close(static_cast<int>(handle_));
}

bool ChannelInterrupt::PeerGone() const noexcept {
  if (handle_ == io::kInvalidHandle) return true;
  for (;;) {
    uint8_t bytes[5];
    const ssize_t result =
        recv(static_cast<int>(handle_), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (result == 0) return true;
    // Only the closing record (a null value: four zero bytes) left by a client that has closed
    // its end: nothing more will come, and nothing is to be answered.
    if (result == 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0)
      return PeerClosed();
    if (result > 0) return false;
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

bool ChannelInterrupt::HasUnread() const noexcept {
  if (handle_ == io::kInvalidHandle) return false;
  for (;;) {
    char byte;
    const ssize_t result = recv(static_cast<int>(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (result >= 0) return result > 0;
    if (errno != EINTR) return false;
  }
}

bool ChannelInterrupt::PeerClosed() const noexcept {
  if (handle_ == io::kInvalidHandle) return true;
  pollfd entry{static_cast<int>(handle_), POLLRDHUP, 0};
  for (;;) {
    const int ready = poll(&entry, 1, 0);
    if (ready >= 0) return ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (errno != EINTR) return false;
  }
}

void ChannelInterrupt::Interrupt(bool) noexcept {
  // A blocked poll() wakes with the socket readable (end of stream) and writable (EPIPE).
  if (handle_ != io::kInvalidHandle) shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

}  // namespace oxcore::ncomm::detail
