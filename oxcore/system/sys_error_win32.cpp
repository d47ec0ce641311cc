#include <stdlib.h>

#include "oxcore/system/sys_error.h"
#include "oxcore/win32/win32_calls.h"

namespace oxcore::system {

const unichar* SystemErrorText(uint32_t code, unichar* buffer) {
  wchar_t* text = win32::Wide(buffer);
  // Inserts (%1, ...) stay as they are: there are no arguments to fill them with.
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                  kSystemErrorTextSize, nullptr);
  if (length == 0) {
    static const unichar kNotAvailable[] = u"N/A";
    return kNotAvailable;
  }
  if (length >= static_cast<DWORD>(kSystemErrorTextSize)) length = kSystemErrorTextSize - 1;
  text[length] = 0;
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) {
    text[length - 1] = 0;
    --length;
  }
  return buffer;
}

const char* PosixErrorText(int32_t value) {
  // The C runtime's message list; its entries outlive every caller.
  if (value <= 0 || value >= _sys_nerr) return "N/A";
  const char* text = _sys_errlist[value];
  if (text == nullptr || *text == 0) return "N/A";
  return text;
}

}  // namespace oxcore::system
