#include "oxcore/io/io_exception.h"

#include <cstdarg>

#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"

namespace oxcore::io {

// Each throw function formats first (va_end runs on every path) and releases the formatted
// string during unwinding; the exception holds its own copy.

void ThrowEndOfFile(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  data::UTF16String* text;
  try {
    text = data::FormatV(format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
  Ref<data::UTF16String> message = Ref<data::UTF16String>::Adopt(text);
  throw OXEndOfFile(message.get());
}

void ThrowTimeOut(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  data::UTF16String* text;
  try {
    text = data::FormatV(format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
  Ref<data::UTF16String> message = Ref<data::UTF16String>::Adopt(text);
  throw OXTimeOut(message.get());
}

}  // namespace oxcore::io
