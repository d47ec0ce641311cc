#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "oxcore/base/exception.h"
#include "oxcore/base/spin_lock.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

constexpr int kNoDescriptor = -1;

// The descriptor of a standard-handle number (-10 input, -11 output, -12 error), open or not.
int DescriptorOf(int32_t number) {
  switch (number) {
    case -10:
      return STDIN_FILENO;
    case -11:
      return STDOUT_FILENO;
    case -12:
      return STDERR_FILENO;
    default:
      system::ThrowPosixError(EBADF, "GetStdHandle(%d) failed", static_cast<int>(number));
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

namespace {

// Writes every byte with write(2) (count > 0).
int32_t WriteAll(int fd, const char* bytes, int32_t count) {
  int32_t written = 0;
  while (written < count) {
    ssize_t step = system::posix::CheckRetry("write", [&] {
      return ::write(fd, bytes + written, static_cast<size_t>(count - written));
    });
    written += static_cast<int32_t>(step);
  }
  return written;
}

// The old way to the end: the first write to a descriptor not open for appending switches it to
// appending (which a regular file shared with other writers needs, and pipes and terminals
// ignore); where the switch is refused, the write moves to the end first.
int32_t AppendBySwitch(int fd, const char* bytes, int32_t count) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) {
    if (errno == EBADF) return 0;  // no stream open there
    system::posix::Fail("fcntl");
  }
  if ((flags & O_APPEND) == 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == -1) {
    (void)::lseek(fd, 0, SEEK_END);
  }
  return WriteAll(fd, bytes, count);
}

// Lets the writes the system keeps whole run side by side, and one it may split (a line longer
// than a pipe takes at once) run alone. A write that shares the stream counts itself in a stripe
// chosen by its thread, so writers on different threads touch different cache lines and never
// wait for each other; one that runs alone raises `alone_` and waits until every stripe reads 0.
// A sharing write that finds `alone_` raised writes alone in turn instead.
class WriteGate {
 public:
  template <class Write>
  int32_t Shared(Write&& write) {
    std::atomic<int32_t>& mine = stripes_[StripeOfThread()].count;
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (alone_.load(std::memory_order_seq_cst) != 0) {
      mine.fetch_sub(1, std::memory_order_release);
      return Alone(write);
    }
    const Leave leave{mine};
    return write();
  }

  template <class Write>
  int32_t Alone(Write&& write) {
    const std::lock_guard<std::mutex> hold(aloneLock_);
    alone_.store(1, std::memory_order_seq_cst);
    const Lower lower{alone_};
    for (Stripe& stripe : stripes_) {
      for (int round = 0; stripe.count.load(std::memory_order_acquire) != 0; ++round) {
        // A sharing write is in the system; a write to a full pipe may take a while.
        if (round < 64) {
          base::YieldThread();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    }
    return write();
  }

 private:
  static constexpr uint32_t kStripes = 32;
  struct alignas(64) Stripe {
    std::atomic<int32_t> count{0};
  };
  struct Leave {
    std::atomic<int32_t>& count;
    ~Leave() { count.fetch_sub(1, std::memory_order_release); }
  };
  struct Lower {
    std::atomic<int32_t>& flag;
    ~Lower() { flag.store(0, std::memory_order_release); }
  };

  static uint32_t StripeOfThread() noexcept {
    static std::atomic<uint32_t> next{0};
    static thread_local const uint32_t stripe =
        next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  Stripe stripes_[kStripes];
  std::atomic<int32_t> alone_{0};
  std::mutex aloneLock_;
};

WriteGate gGate;

// Every write lands at the end of the file with no lock of the process's own and one system call:
// a write that appends by itself (RWF_APPEND, at the descriptor's own position, which it leaves
// at the end), so the system appends each line whole to a regular file whatever the descriptor's
// mode, and pipes and terminals take it as a plain write. Where the system has no such write,
// the descriptor is switched to appending instead (AppendBySwitch).
int32_t AppendAtEnd(int fd, const char* bytes, int32_t count) {
#if defined(RWF_APPEND)
  int32_t written = 0;
  while (written < count) {
    iovec part{const_cast<char*>(bytes + written), static_cast<size_t>(count - written)};
    const ssize_t step = ::pwritev2(fd, &part, 1, -1, RWF_APPEND);
    if (step >= 0) {
      written += static_cast<int32_t>(step);
    } else if (errno != EINTR) {
      if (written != 0) system::posix::Fail("write");
      // Unknown to the system, or a descriptor it refuses (closed, or not open for writing):
      // the old way answers as it always has.
      if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF) break;
      system::posix::Fail("write");
    }
  }
  if (written == count) return written;
#endif
  return AppendBySwitch(fd, bytes, count);
}

}  // namespace

int32_t StdStream::WriteAtEnd(const void* buffer, int32_t count) {
  const int fd = DescriptorOf(number_);
  const char* bytes = static_cast<const char*>(buffer);
  const auto write = [fd, bytes, count] { return AppendAtEnd(fd, bytes, count); };
  return count <= kWholeWrite ? gGate.Shared(write) : gGate.Alone(write);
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
