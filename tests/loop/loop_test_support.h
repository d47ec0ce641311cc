// Connections for the event loop's tests: a server end the loop can own and a plain blocking
// client end the test drives. POSIX: a socket pair; Win32: an overlapped pipe instance and a
// client opened on it.
#pragma once

#include <cstdint>

#include "oxcore/io/channel.h"

namespace oxcore::looptest {

struct HandlePair {
  io::Handle server = io::kInvalidHandle;  // for EventLoop::Attach (which then owns it)
  io::Handle client = io::kInvalidHandle;  // blocking; closed with CloseClient
};

// A connected pair whose server end buffers at most about `bufferBytes` that the client has not
// read. Raises through the test's assertions' exceptions (std::runtime_error) when it cannot.
HandlePair ConnectedPair(int32_t bufferBytes = 4096);

// Writes all of `bytes`; false when the connection is broken.
bool ClientWrite(io::Handle client, const void* bytes, int32_t count);
// Reads exactly `count` bytes; false at the end of the stream or on a failure first.
bool ClientRead(io::Handle client, void* bytes, int32_t count);
// Reads what has arrived, at most `count` bytes, waiting at most about 10 ms for the first; 0 when
// nothing came, -1 at the end of the stream or on a failure.
int32_t ClientReadSome(io::Handle client, void* bytes, int32_t count);
void CloseClient(io::Handle client);

}  // namespace oxcore::looptest
