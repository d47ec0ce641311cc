#include "oxcore/util/encoding.h"

#include "oxcore/data/string_appender.h"

namespace oxcore::util {

void IOXEncoding::Describe(data::IOXStringAppender& out) const { out.AppendString(Name()); }

int32_t IOXEncoding::ByteCount(const unichar* source, int32_t count, uint8_t replacement) const {
  int32_t written = 0;
  Encode(source, count, replacement, nullptr, -1, &written);
  return written;
}

int32_t IOXEncoding::CharCount(const uint8_t* source, int32_t count) const {
  int32_t written = 0;
  Decode(source, count, nullptr, -1, &written);
  return written;
}

}  // namespace oxcore::util
