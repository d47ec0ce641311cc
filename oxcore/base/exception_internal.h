// The body of the formatted throw functions, shared by the exception families of every layer: the
// message is formatted and the argument list ended before anything is thrown, and the formatted
// string is released once the exception holds its copy.
#pragma once

#include <cstdarg>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"

namespace oxcore::base {

template <class E>
[[noreturn]] void ThrowOwnedMessage(data::UTF16String* message) {
  E exception(message);
  Release(message);
  throw exception;
}

}  // namespace oxcore::base

// Defines `void Function(const char* format, ...)` throwing `Exception` with the formatted text.
#define OXCORE_DEFINE_FORMATTED_THROW(Function, Exception)  \
  void Function(const char* format, ...) {                  \
    va_list arguments;                                      \
    va_start(arguments, format);                            \
    ::oxcore::data::UTF16String* message;                   \
    try {                                                   \
      message = ::oxcore::data::FormatV(format, arguments); \
    } catch (...) {                                         \
      va_end(arguments);                                    \
      throw;                                                \
    }                                                       \
    va_end(arguments);                                      \
    ::oxcore::base::ThrowOwnedMessage<Exception>(message);  \
  }
