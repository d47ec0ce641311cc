// Pieces shared by the two ends of a pipe (named_pipe*.cpp, pipe_listener*.cpp). Not public.
#pragma once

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

// The wait time of one transfer for a channel timeout: 0 (and NaN) without limit
// (system::kInfiniteWait); otherwise the milliseconds, truncated, and without limit above
// 2147483647 ms. A timeout below one millisecond gives 0: only what is already complete passes.
uint32_t PipeWaitMilliseconds(double timeout) noexcept;

// Closes a system handle of a pipe; the result is not examined. kInvalidHandle is ignored.
void ClosePipeHandle(Handle pipe) noexcept;

// The Copy of a pipe name (owned); a null name raises OXNullPtr.
data::IOXString* CopyPipeName(data::IOXString* name);

// The POSIX backend's socket paths (named_pipe_posix.cpp).
namespace posix {

// The socket path of a pipe name: `\\.\pipe\NAME` is OXCORE_PIPE_DIR/NAME (NAME must be a plain
// file name: not empty, not "." or "..", without '/'); any other name is a path as it stands.
// Bad or too long names raise OXIllegalArgument. `mapped` tells whether the name had the pipe
// prefix (then the socket lives in the pipe directory).
std::string SocketPath(const data::IOXString* name, bool* mapped);

// The pipe directory, OXCORE_PIPE_DIR.
const char* PipeDirectory() noexcept;

// Connects a new close-on-exec, non-blocking stream socket to `path`. Returns the descriptor, or
// -errno; a listener whose backlog is full gives -EAGAIN at once.
int ConnectSocket(const std::string& path) noexcept;

}  // namespace posix
}  // namespace oxcore::io
