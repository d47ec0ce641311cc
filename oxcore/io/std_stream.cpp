#include "oxcore/io/std_stream.h"

#include "oxcore/base/exception.h"
#include "oxcore/util/log.h"

namespace oxcore::io {

StdStream* StdStream::StdError() {
  static base::Immortal<StdStream> instance(kStdError);
  return instance.get();
}

int32_t StdStream::Write(const void* buffer, int32_t count) {
  if (count != 0 && (count < 0 || buffer == nullptr)) base::ThrowBadBuffer(count);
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
