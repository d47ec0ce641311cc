#include "oxcore/data/string_appender.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/impl/text_checks.h"

namespace oxcore::data {

void IOXStringAppender::AppendString(const IOXString* string) {
  if (string == nullptr) base::ThrowNullPtr();
  AppendString(string, 0, string->Length());
}

void IOXStringAppender::AppendCString(const char* text) {
  AppendASCII(text, impl::TextLength(text));
}

void IOXStringAppender::AppendFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  try {
    impl::AppendFormatV(*this, format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
}

void IOXStringAppender::AppendFormatV(const char* format, va_list arguments) {
  impl::AppendFormatV(*this, format, arguments);
}

}  // namespace oxcore::data
