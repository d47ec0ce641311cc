#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "oxcore/base/exception.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

constexpr int kNoDescriptor = -1;

// The descriptor of a standard-handle number (-10 input, -11 output, -12 error), open or not.
int DescriptorOf(int32_t number) {
  switch (number) {
    case -10: return STDIN_FILENO;
    case -11: return STDOUT_FILENO;
    case -12: return STDERR_FILENO;
    default: system::ThrowPosixError(EBADF, "GetStdHandle(%d) failed", static_cast<int>(number));
  }
}

// The descriptor of a standard-handle number, or kNoDescriptor when the process has none open
// there (a closed descriptor is no stream).
int LookUp(int32_t number) {
  const int fd = DescriptorOf(number);
  if (::fcntl(fd, F_GETFD) != -1) return fd;
  if (errno == EBADF) return kNoDescriptor;
  system::posix::Fail("fcntl");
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

// Every write lands at the end of the file with no lock of the process's own: the first write
// to a descriptor not open for appending switches it to appending (which a regular file shared
// with other writers needs, and pipes and terminals ignore); from then on each line costs a look
// at the descriptor's flags and one write, and the system appends it whole. Where the switch is
// refused, the write moves to the end first.
int32_t StdStream::WriteAtEnd(const void* buffer, int32_t count) {
  const int fd = DescriptorOf(number_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) {
    if (errno == EBADF) return 0;  // no stream open there
    system::posix::Fail("fcntl");
  }
  if ((flags & O_APPEND) == 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == -1) {
    (void)::lseek(fd, 0, SEEK_END);
  }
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
