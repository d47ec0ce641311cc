#include <string.h>

#include "oxcore/system/sys_error.h"

namespace oxcore::system {

namespace {
const unichar kNotAvailable[] = u"N/A";
}

const unichar* SystemErrorText(uint32_t, unichar* buffer) {
  // There is no Win32 message table on this backend.
  for (int i = 0; i < 4; ++i) buffer[i] = kNotAvailable[i];
  return buffer;
}

const char* PosixErrorText(int32_t value) {
  if (value <= 0) return "N/A";
  // The C library's own message list: null for a value it does not know. Unlike strerror it is
  // thread-safe and never formats an "Unknown error" text.
  const char* text = ::strerrordesc_np(value);
  if (text == nullptr || *text == 0) return "N/A";
  return text;
}

}  // namespace oxcore::system
