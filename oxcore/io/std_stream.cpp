#include "oxcore/io/std_stream.h"

#include <mutex>
#include <shared_mutex>

#include "oxcore/base/exception.h"
#include "oxcore/util/log.h"

namespace oxcore::io {

namespace {

// Writes of lines too long for the system to keep whole (on a pipe) hold it alone; shorter ones
// share it, so they never wait for each other, only while a long line is being written.
std::shared_mutex gLongWriteLock;

}  // namespace

StdStream* StdStream::StdError() {
  static base::Immortal<StdStream> instance(kStdError);
  return instance.get();
}

int32_t StdStream::Write(const void* buffer, int32_t count) {
  if (count != 0 && (count < 0 || buffer == nullptr)) base::ThrowBadBuffer(count);
  if (count <= kWholeWrite) {
    std::shared_lock<std::shared_mutex> share(gLongWriteLock);
    return WriteAtEnd(buffer, count);
  }
  std::lock_guard<std::shared_mutex> hold(gLongWriteLock);
  return WriteAtEnd(buffer, count);
}

}  // namespace oxcore::io

namespace oxcore::util {

// The process log is made here, with the stream it writes to by default.
StdStreamLog* StdStreamLog::Instance() {
  static base::Immortal<StdStreamLog> instance(io::StdStream::StdError());
  return instance.get();
}

}  // namespace oxcore::util
