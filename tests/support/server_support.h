// Test helpers for the remote-call server: unique pipe names, a bounded wait for a condition, and
// a raw client that speaks the stream byte by byte or value by value, for requests and streams
// that the library's own client never sends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "oxcore/base/object.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore {
namespace data {
class IOXMap;
class IOXString;
}  // namespace data
namespace io {
class IOXNamedPipe;
class Serializer;
}  // namespace io

namespace srvtest {

using Bytes = std::vector<uint8_t>;

// How long a test waits for something that normally happens at once before it fails.
inline constexpr double kPatience = 30.0;

// `\\.\pipe\oxcore-srvtest-<pid>-<tag>-<n>`, unique in the machine; autoreleased.
data::IOXString* UniqueServerPipe(const char* tag);

// Polls `condition` every few milliseconds for at most `seconds`; true once it held.
bool WaitUntil(const std::function<bool()>& condition, double seconds = kPatience);

using iotest::Concat;

// A client end of the server's pipe without the library's client logic. Every read and write
// waits at most kPatience seconds. Make it inside an autorelease pool and use it on one thread.
class RawClient {
 public:
  explicit RawClient(data::IOXString* pipeName);  // opens the pipe; failures pass on
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The normal opening through the library: both tags, then the handshake map of the library's
  // client; returns the server's answer (autoreleased).
  data::IOXMap* Open();
  // Writes the bytes and flushes.
  void SendBytes(const Bytes& bytes);
  // Writes one value and flushes (after Open).
  void Send(const IOXType* value);
  // Reads one value (after Open); autoreleased.
  IOXType* Receive();
  // Reads exactly `count` bytes.
  Bytes ReadBytes(int32_t count);
  // Reads and drops whatever comes until the server closes its end; true when the end came
  // (or the pipe reports itself broken), false when nothing came for kPatience seconds.
  bool DrainToEnd();
  // Closes the pipe without the closing record.
  void Close();

 private:
  Ref<io::IOXNamedPipe> pipe_;
  Ref<io::Serializer> serializer_;
};

}  // namespace srvtest
}  // namespace oxcore
