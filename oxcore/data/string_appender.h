// The sink that descriptions and formatted output write to. Not a counted object: appenders live
// on the stack or inside another object (builders, mutable strings).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore {
namespace util {
class IOXEncoding;
}

namespace data {

class IOXStringAppender {
 public:
  virtual ~IOXStringAppender() = default;

  virtual void AppendChars(const unichar* units, int32_t count) = 0;                     // slot 1
  virtual void AppendString(const IOXString* string, int32_t start, int32_t count) = 0;  // slot 2
  // Decodes `count` bytes in `encoding` and appends the result.
  virtual void AppendBytes(const void* bytes, int32_t count,
                           const util::IOXEncoding* encoding) = 0;  // slot 3
  // Single-byte text, one code unit per byte.
  virtual void AppendASCII(const char* text, int32_t count) = 0;  // slot 4

  // The whole string; null raises OXNullPtr.
  void AppendString(const IOXString* string);
  // NUL-terminated single-byte text; null raises OXNullPtr.
  void AppendCString(const char* text);
  // The format language of the library (see impl/format.h).
  void AppendFormat(const char* format, ...);
  void AppendFormatV(const char* format, va_list arguments);
};

}  // namespace data
}  // namespace oxcore
