// A pipe end on POSIX: a connected Unix-domain stream socket in blocking mode. A read blocks in
// recv() itself, bounded by the socket's own receive timeout (SO_RCVTIMEO, set only when the
// channel's wait changes), so the common read is one system call; that timeout ends a little
// before the channel's and poll() waits the rest exactly, so a read waits as long as the timeout
// allows and no longer. Writes never block in the system call (MSG_DONTWAIT) and wait for room
// with poll(). Writes use MSG_NOSIGNAL: a gone peer raises OXSysError instead of a SIGPIPE. A
// Close from another thread during a transfer shuts the socket down, which ends a blocked recv()
// or poll() as a peer's close would; the descriptor itself is released once the transfer has
// left it.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/util/encoding.h"

#ifndef OXCORE_PIPE_DIR
#define OXCORE_PIPE_DIR "/tmp/.oxcore-pipes"
#endif

namespace oxcore::io {

namespace {

int AsDescriptor(Handle handle) noexcept { return static_cast<int>(handle); }

int64_t MonotonicMilliseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events`, at most `limit` milliseconds (system::kInfiniteWait: no
// limit). On a time-out the channel is closed and OXTimeOut raised.
void WaitReady(IOXChannel& channel, int fd, short events, uint32_t limit) {
  const bool limited = limit != system::kInfiniteWait;
  const int64_t deadline = limited ? MonotonicMilliseconds() + limit : 0;
  int wait = limited ? static_cast<int>(limit) : -1;
  for (;;) {
    pollfd entry{fd, events, 0};
    const int result = poll(&entry, 1, wait);
    if (result > 0) return;  // ready, or an error condition that the transfer will report
    if (result == 0) {
      channel.Close();
      ThrowTimeOut("Pipe operation timed out");
    }
    const int error = errno;
    if (error != EINTR) system::ThrowPosixError(error, "poll() failed");
    if (limited) {
      const int64_t left = deadline - MonotonicMilliseconds();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

// The part of a read's wait of `limit` ms that the socket's receive timeout covers. The system
// may end that wait late, by up to an eighth of it (its timers are coarser the further away they
// are) and a clock tick, so it covers a little less, and poll() waits the rest. 0: too short to
// share; the whole wait goes through poll().
uint32_t SocketWaitPart(uint32_t limit) noexcept {
  if (limit == system::kInfiniteWait) return limit;
  const uint32_t margin = limit / 8 + 10;
  return limit > margin ? limit - margin : 0;
}

// Sets the receive timeout of socket `fd` to `wait` ms (system::kInfiniteWait: none).
bool SetReceiveTimeout(int fd, uint32_t wait) noexcept {
  timeval value{};
  if (wait != system::kInfiniteWait) {
    value.tv_sec = static_cast<time_t>(wait / 1000);
    value.tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
  }
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

void CheckBuffer(const void* buffer, int32_t count) {
  if (count < 0 || (buffer == nullptr && count > 0)) base::ThrowBadBuffer(count);
}

uint32_t SocketBufferSize(const PipeChannel& channel, int option) {
  PipeChannel::TransferHold hold(channel);
  const Handle pipe = hold.Pipe();
  if (pipe == kInvalidHandle) system::ThrowPosixError(EBADF, "getsockopt() failed");
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(AsDescriptor(pipe), SOL_SOCKET, option, &size, &length) != 0)
    system::ThrowPosixError(errno, "getsockopt() failed");
  return static_cast<uint32_t>(size);
}

bool FillAddress(const std::string& path, sockaddr_un* address) noexcept {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool IsPipePrefix(const data::IOXString* name) noexcept {
  static const char16_t kPrefix[] = u"\\\\.\\pipe\\";
  const int32_t length = static_cast<int32_t>(sizeof kPrefix / sizeof kPrefix[0]) - 1;
  if (name->Length() < length) return false;
  for (int32_t i = 0; i < length; ++i) {
    unichar unit = name->CharAt(i);
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<unichar>(unit - u'A' + u'a');
    if (unit != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

namespace posix {

std::string PipeDirectory() {
  // Read each time: a process may be told where its pipes are after it started.
  const char* set = getenv("OXCORE_PIPE_DIR");
  if (set == nullptr || *set == '\0') return OXCORE_PIPE_DIR;
  if (*set != '/') base::ThrowIllegalArgument("OXCORE_PIPE_DIR is not an absolute path: '%s'", set);
  std::string folder = set;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string SocketPath(const data::IOXString* name, bool* mapped) {
  if (name == nullptr) base::ThrowNullPtr();
  const bool prefixed = IsPipePrefix(name);
  const int32_t skip = prefixed ? 9 : 0;
  Ref<data::IOXString> rest =
      Ref<data::IOXString>::Adopt(data::NewString(name, skip, name->Length() - skip));
  for (int32_t i = 0; i < rest->Length(); ++i) {
    if (rest->CharAt(i) == 0) base::ThrowIllegalArgument("Invalid pipe name '%@'", name);
  }
  const std::string file = rest->UTF8String();
  std::string path;
  if (prefixed) {
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos)
      base::ThrowIllegalArgument("Invalid pipe name '%@'", name);
    const std::string folder = PipeDirectory();
    path = folder == "/" ? "/" + file : folder + "/" + file;
  } else {
    if (file.empty()) base::ThrowIllegalArgument("Invalid pipe name '%@'", name);
    path = file;
  }
  sockaddr_un address;
  if (!FillAddress(path, &address)) base::ThrowIllegalArgument("Pipe name too long '%@'", name);
  if (mapped != nullptr) *mapped = prefixed;
  return path;
}

int ConnectSocket(const std::string& path) noexcept {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -ENAMETOOLONG;
  // Non-blocking, so that a server whose backlog is full fails the connect at once (EAGAIN, the
  // "all instances busy" of a pipe) instead of blocking it without limit.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EISCONN) return fd;
    close(fd);
    return -error;
  }
}

}  // namespace posix

void ClosePipeHandle(Handle pipe) noexcept {
  if (pipe != kInvalidHandle) close(AsDescriptor(pipe));
}

void InterruptPipeTransfers(Handle pipe) noexcept {
  // Shutting down wakes a thread blocked in recv() or poll() on this socket and fails its later
  // transfers; close() alone would leave it waiting.
  shutdown(AsDescriptor(pipe), SHUT_RDWR);
}

PipeChannel::~PipeChannel() {
  // Nobody holds the channel any more; a closed one has released its descriptor already.
  ClosePipeHandle(pipe_.exchange(kInvalidHandle));
}

void PipeChannel::PrepareTransfers() {}

int32_t PipeChannel::Read(void* buffer, int32_t count) {
  CheckBuffer(buffer, count);
  TransferHold hold(*this);
  if (hold.Pipe() == kInvalidHandle) system::ThrowPosixError(EBADF, "read() failed");
  if (count == 0) return 0;
  const int fd = AsDescriptor(hold.Pipe());
  uint32_t limit = PipeWaitMilliseconds(timeout_);
  const uint32_t blocking = SocketWaitPart(limit);
  if (blocking != 0 && (blocking == receiveWait_ || SetReceiveTimeout(fd, blocking))) {
    receiveWait_ = blocking;
    const bool limited = limit != system::kInfiniteWait;
    const int64_t start = limited ? MonotonicMilliseconds() : 0;
    ssize_t result;
    {
      TransferHold::Waiting waiting(hold);
      result = recv(fd, buffer, static_cast<std::size_t>(count), 0);
    }
    if (result >= 0) return static_cast<int32_t>(result);
    const int error = errno;
    if (error == ECONNRESET) return 0;  // the other end went: end of stream
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
      system::ThrowPosixError(error, "read() failed");
    // The socket's share of the wait is over (or a signal came): what is left of it goes below.
    if (limited) {
      const int64_t left = start + limit - MonotonicMilliseconds();
      limit = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
  }
  for (;;) {
    const ssize_t result = recv(fd, buffer, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (result >= 0) return static_cast<int32_t>(result);
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      TransferHold::Waiting waiting(hold);
      WaitReady(*this, fd, POLLIN, limit);
      continue;
    }
    if (error == ECONNRESET) return 0;  // the other end went: end of stream
    system::ThrowPosixError(error, "read() failed");
  }
}

int32_t PipeChannel::Write(const void* buffer, int32_t count) {
  CheckBuffer(buffer, count);
  TransferHold hold(*this);
  if (hold.Pipe() == kInvalidHandle) system::ThrowPosixError(EBADF, "write() failed");
  const int fd = AsDescriptor(hold.Pipe());
  const char* bytes = static_cast<const char*>(buffer);
  int32_t written = 0;
  while (written < count) {
    const ssize_t result = send(fd, bytes + written, static_cast<std::size_t>(count - written),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (result >= 0) {
      written += static_cast<int32_t>(result);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      TransferHold::Waiting waiting(hold);
      WaitReady(*this, fd, POLLOUT, PipeWaitMilliseconds(timeout_));
      continue;
    }
    system::ThrowPosixError(error, "write() failed");
  }
  return written;
}

PipeInput PipeChannel::PeekInput() const {
  TransferHold hold(*this);  // looks only; keeps the descriptor meanwhile
  if (hold.Pipe() == kInvalidHandle) return PipeInput::kEnded;
  for (;;) {
    char byte;
    const ssize_t result = recv(AsDescriptor(hold.Pipe()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (result > 0) return PipeInput::kBytes;
    if (result == 0) return PipeInput::kEnded;
    const int error = errno;
    if (error == EINTR) continue;
    return error == EAGAIN || error == EWOULDBLOCK ? PipeInput::kNothing : PipeInput::kEnded;
  }
}

uint32_t PipeChannel::GetSendBufferSize() const { return SocketBufferSize(*this, SO_SNDBUF); }

uint32_t PipeChannel::GetRecvBufferSize() const { return SocketBufferSize(*this, SO_RCVBUF); }

WinNamedPipe* WinNamedPipe::Open(data::IOXString* name, int32_t mode, data::IOXString* serverUser) {
  (void)mode;  // a socket is always open both ways
  if (name == nullptr) base::ThrowNullPtr();
  Ref<WinNamedPipe> pipe = Ref<WinNamedPipe>::Adopt(new WinNamedPipe(name));
  pipe->PrepareTransfers();
  const std::string path = posix::SocketPath(pipe->GetName(), nullptr);
  const int fd = posix::ConnectSocket(path);
  if (fd < 0) {
    const int error = -fd;
    if (error == ECONNREFUSED) {
      // A socket file that nobody listens on: the pipe does not exist.
      Ref<data::IOXString> message = Ref<data::IOXString>::Adopt(data::Format(
          "connect('%@') failed <%d: %s>", pipe->GetName(), error, system::PosixErrorText(error)));
      throw OXFileNotFound(message.get(), system::kCategoryPosix, error);
    }
    system::ThrowPosixError(error, "connect('%@') failed", pipe->GetName());
  }
  // Blocking from now on: reads block in recv() within the socket's receive timeout.
  int nonBlocking = 0;
  if (ioctl(fd, FIONBIO, &nonBlocking) != 0) {
    const int error = errno;
    close(fd);
    system::ThrowPosixError(error, "ioctl('%@', FIONBIO) failed", pipe->GetName());
  }
  pipe->Attach(static_cast<Handle>(fd));
  CheckPipeServer(pipe->GetHandle(), pipe->GetName(), serverUser);  // a refusal closes the socket
  return AutoRelease(pipe.Detach());
}

data::IOXString* PipeLocation(data::IOXString* name) {
  const std::string path = posix::SocketPath(name, nullptr);
  return AutoRelease(data::StringFromBytes(path.data(), static_cast<int32_t>(path.size()),
                                           util::UTF8::Instance()));
}

}  // namespace oxcore::io
