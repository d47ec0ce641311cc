// Pieces shared by the two ends of a pipe (named_pipe*.cpp, pipe_listener*.cpp). Not public.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "oxcore/io/named_pipe.h"

namespace oxcore::io {

// The server end of one client connection, made by PipeListener::Accept.
class PipeServerChannel final : public PipeChannel {
 public:
  // A channel that owns the connected `pipe` (owned result). When making it fails, the handle is
  // closed and the failure passes on.
  static PipeServerChannel* New(data::IOXString* name, Handle pipe);

 private:
  explicit PipeServerChannel(data::IOXString* name) : PipeChannel(name) {}
};

// Counts one in `counter` while it lives (a transfer or an Accept in its wait).
class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<int32_t>& counter) noexcept : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~ScopedCount() { counter_.fetch_sub(1, std::memory_order_acq_rel); }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;

 private:
  std::atomic<int32_t>& counter_;
};

// One transfer's (or one look's) hold on a channel's handle. While any hold exists, Close only
// interrupts the transfers on the handle (InterruptPipeTransfers) and leaves the handle open; the
// last hold to leave a closed channel closes it. A hold taken on a closed channel has no handle.
class PipeChannel::TransferHold {
 public:
  explicit TransferHold(const PipeChannel& channel) noexcept : channel_(channel) {
    const uint32_t before = channel_.holders_.fetch_add(1, std::memory_order_seq_cst);
    // A Close after the count was raised leaves the handle to the last hold.
    if ((before & kClosedMark) == 0) pipe_ = channel_.pipe_.load(std::memory_order_seq_cst);
  }
  ~TransferHold() {
    const uint32_t after = channel_.holders_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (after == kClosedMark) Release(channel_);
  }
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;

  // The handle, kInvalidHandle when the channel was closed before the hold was taken.
  Handle Pipe() const noexcept { return pipe_; }
  // Whether Close has run, before or since the hold was taken. A transfer started after Close
  // interrupted the handle's transfers was not reached by it.
  bool Closed() const noexcept {
    return (channel_.holders_.load(std::memory_order_seq_cst) & kClosedMark) != 0;
  }

  // Counts the transfer as waiting for the system (WaitingTransfers) while it lives.
  class Waiting : public ScopedCount {
   public:
    explicit Waiting(const TransferHold& hold) noexcept : ScopedCount(hold.channel_.waiting_) {}
  };

  // Close: takes the handle out, marks the channel closed and interrupts its transfers. The caller
  // holds a hold itself, so the handle stays valid until the interruption is done.
  static void Close(PipeChannel& channel) noexcept;

 private:
  static constexpr uint32_t kClosedMark = 0x80000000u;    // Close has run
  static constexpr uint32_t kReleasedMark = 0x40000000u;  // and the handle is closed

  // Closes the handle of a closed channel that nobody holds; exactly once.
  static void Release(const PipeChannel& channel) noexcept;

  const PipeChannel& channel_;
  Handle pipe_ = kInvalidHandle;
};

// Ends the transfers in progress on `pipe` from any thread, leaving the handle open. POSIX: the
// socket is shut down both ways (a blocked poll() wakes; reads see the end of the stream, writes
// fail). Win32: every pending transfer on the handle is cancelled (CancelIoEx).
void InterruptPipeTransfers(Handle pipe) noexcept;

// The wait time of one transfer for a channel timeout: 0 (and NaN) without limit
// (system::kInfiniteWait); otherwise the milliseconds, truncated, and without limit above
// 2147483647 ms. A timeout below one millisecond gives 0: only what is already complete passes.
uint32_t PipeWaitMilliseconds(double timeout) noexcept;

// Closes a system handle of a pipe; the result is not examined. kInvalidHandle is ignored.
void ClosePipeHandle(Handle pipe) noexcept;

// The Copy of a pipe name (owned); a null name raises OXNullPtr.
data::IOXString* CopyPipeName(data::IOXString* name);

// Checks who serves the pipe `name` that the client end `pipe` has just been connected to
// (pipe_peer_*.cpp). Accepted: root (Win32: the system account or an administrator), this
// process's own user, and `serverUser` when given (a user name; POSIX also a decimal user id;
// Win32 also "DOMAIN\name" or a SID "S-1-..."). Anybody else raises system::OXAccessDenied naming
// both users; so does a server whose user cannot be found out where the system keeps it.
void CheckPipeServer(Handle pipe, data::IOXString* name, data::IOXString* serverUser);

// The POSIX backend's socket paths (named_pipe_posix.cpp).
namespace posix {

// The socket path of a pipe name: `\\.\pipe\NAME` is NAME in the pipe directory (NAME must be a
// plain file name: not empty, not "." or "..", without '/'); any other name is a path as it
// stands.
// Bad or too long names raise OXIllegalArgument. `mapped` tells whether the name had the pipe
// prefix (then the socket lives in the pipe directory).
std::string SocketPath(const data::IOXString* name, bool* mapped);

// The pipe directory: the environment variable OXCORE_PIPE_DIR when it is set and not empty
// (an absolute path, else OXIllegalArgument; trailing '/' dropped), else the build setting
// OXCORE_PIPE_DIR.
std::string PipeDirectory();

// The name of the lock file of the socket `file` in the same folder. It is longer than any socket
// path may be (sun_path holds fewer bytes, the path's folder and ending NUL included), so no pipe
// name ever resolves to a lock file, and a pipe "X.lock" or ".X.lock" is served beside "X".
std::string LockFileName(const std::string& file);

// Connects a new close-on-exec, non-blocking stream socket to `path`. Returns the descriptor, or
// -errno; a listener whose backlog is full gives -EAGAIN at once.
int ConnectSocket(const std::string& path) noexcept;

// A user for messages: "uid N (name)", or "uid N" where the user database has no name for it (or
// cannot be asked: a statically linked program has no user database).
std::string UserText(uint32_t uid);

}  // namespace posix
}  // namespace oxcore::io
