#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "oxcore/base/exception.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

constexpr int kNoDescriptor = -1;

// Held from the move to the end until the last byte is written, so that the lines of the
// process's threads follow each other whole, also in a regular file shared with other writers.
std::mutex gWriteLock;

// The descriptor of a standard-handle number (-10 input, -11 output, -12 error), or
// kNoDescriptor when the process has none open there (a closed descriptor is no stream).
int LookUp(int32_t number) {
  int fd;
  switch (number) {
    case -10: fd = STDIN_FILENO; break;
    case -11: fd = STDOUT_FILENO; break;
    case -12: fd = STDERR_FILENO; break;
    default: system::ThrowPosixError(EBADF, "GetStdHandle(%d) failed", static_cast<int>(number));
  }
  if (::fcntl(fd, F_GETFD) == -1) {
    if (errno == EBADF) return kNoDescriptor;
    system::posix::Fail("fcntl");
  }
  return fd;
}

void CheckBuffer(const void* buffer, int32_t count) {
  if (count != 0 && (count < 0 || buffer == nullptr)) base::ThrowBadBuffer(count);
}

}  // namespace

int32_t StdStream::Read(void* buffer, int32_t count) {
  CheckBuffer(buffer, count);
  const int fd = LookUp(number_);
  if (fd == kNoDescriptor) return 0;
  ssize_t read = system::posix::CheckRetry(
      "read", [&] { return ::read(fd, buffer, static_cast<size_t>(count)); });
  return static_cast<int32_t>(read);
}

int32_t StdStream::Write(const void* buffer, int32_t count) {
  CheckBuffer(buffer, count);
  const int fd = LookUp(number_);
  if (fd == kNoDescriptor) return 0;
  std::lock_guard<std::mutex> hold(gWriteLock);
  // Appending at the end lets several writers share one file; pipes and terminals refuse the
  // move, which does not matter for them.
  (void)::lseek(fd, 0, SEEK_END);
  const char* bytes = static_cast<const char*>(buffer);
  int32_t written = 0;
  while (written < count) {
    ssize_t step = system::posix::CheckRetry("write", [&] {
      return ::write(fd, bytes + written, static_cast<size_t>(count - written));
    });
    written += static_cast<int32_t>(step);
  }
  return written;
}

void StdStream::Close() {
  const int fd = LookUp(number_);
  if (fd == kNoDescriptor) return;
  // The descriptor number stays occupied by the null device, so later writes cannot reach a
  // file that would otherwise reuse the number; only when that is impossible is it freed.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    int result;
    do {
      result = ::dup2(null, fd);
    } while (result == -1 && errno == EINTR);
    const int error = errno;
    ::close(null);
    if (result == -1) system::posix::Fail("dup2", error);
    return;
  }
  if (::close(fd) == -1 && errno != EINTR) system::posix::Fail("close");
}

Handle StdStream::GetHandle() const {
  const int fd = LookUp(number_);
  return fd == kNoDescriptor ? kInvalidHandle : static_cast<Handle>(fd);
}

}  // namespace oxcore::io
