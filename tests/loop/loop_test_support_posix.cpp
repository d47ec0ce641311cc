#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/loop/loop_test_support.h"

namespace oxcore::looptest {

HandlePair ConnectedPair(int32_t bufferBytes) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair failed");
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  return {ends[0], ends[1]};
}

bool ClientWrite(io::Handle client, const void* bytes, int32_t count) {
  const auto* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t sent =
        send(static_cast<int>(client), at, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    count -= static_cast<int32_t>(sent);
  }
  return true;
}

bool ClientRead(io::Handle client, void* bytes, int32_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    const ssize_t got = recv(static_cast<int>(client), at, static_cast<size_t>(count), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    count -= static_cast<int32_t>(got);
  }
  return true;
}

int32_t ClientReadSome(io::Handle client, void* bytes, int32_t count) {
  pollfd wait{static_cast<int>(client), POLLIN, 0};
  if (poll(&wait, 1, 10) != 1) return 0;
  const ssize_t got = recv(static_cast<int>(client), bytes, static_cast<size_t>(count), 0);
  return got > 0 ? static_cast<int32_t>(got) : -1;
}

void CloseClient(io::Handle client) { close(static_cast<int>(client)); }

}  // namespace oxcore::looptest
