/*
 * Blocking Unix-domain stream sockets behind the RawLink interface, either connected to a server's
 * socket or made as a connected pair. In a pair the caller holds one end, and a thread stored in
 * that end loops over the other, reading a whole request and then writing a whole answer. Each
 * link owns its descriptor and closes it; destroying the caller's end also stops and joins the
 * thread.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/raw_link.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/util/encoding.h"

namespace oxbench {

namespace {

class SocketLink final : public RawLink {
 public:
  explicit SocketLink(int fd) noexcept : fd_(fd) {}
  ~SocketLink() override {
    if (peer_.joinable()) {
      // The shutdown gives the echo thread an end of stream, so its ReadAll fails and the join can
      // return. Joining first would wait forever.
      shutdown(fd_, SHUT_RDWR);
      peer_.join();
    }
    close(fd_);
  }

  bool WriteAll(const void* bytes, std::size_t n) override {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
      // The socket may take only part of the bytes, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the process.
      const ssize_t done = send(fd_, at, n, MSG_NOSIGNAL);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      at += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  }

  std::size_t ReadSome(void* bytes, std::size_t n) override {
    for (;;) {
      const ssize_t got = read(fd_, bytes, n);
      // A signal is no end of stream, so an interrupted read is tried again rather than reported
      // as 0.
      if (got < 0 && errno == EINTR) continue;
      return got <= 0 ? 0 : static_cast<std::size_t>(got);
    }
  }

  std::thread peer_;  // the echoing end of a pair, if any

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<RawLink> ConnectRawLink(const std::string& name, std::string* error) {
  std::string path;
  {
    oxcore::base::AutoReleaseScope pool;
    oxcore::data::UTF16String* text = oxcore::data::StringFromBytes(
        name.data(), static_cast<int32_t>(name.size()), oxcore::util::UTF8::Instance());
    path = oxcore::io::posix::SocketPath(text, nullptr);
    oxcore::Release(text);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, hence >=: with a 108-byte sun_path the longest
  // path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + path + ": " + std::strerror(errno);
    // The message has already taken errno, which close may overwrite.
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return std::make_unique<SocketLink>(fd);
}

std::unique_ptr<RawLink> EchoPair(std::size_t requestBytes, std::size_t answerBytes,
                                  std::string* error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  auto link = std::make_unique<SocketLink>(fds[0]);
  const int other = fds[1];
  // The thread outlives this call, so it captures copies; its own SocketLink closes the other
  // descriptor when the loop ends.
  link->peer_ = std::thread([other, requestBytes, answerBytes] {
    SocketLink peer(other);
    std::vector<uint8_t> request(requestBytes);
    const std::vector<uint8_t> answer(answerBytes, 0);
    while (peer.ReadAll(request.data(), request.size()) &&
           peer.WriteAll(answer.data(), answer.size())) {
    }
  });
  return link;
}

}  // namespace oxbench
