#include "oxcore/system/sys_error.h"

#include <cstdarg>

#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/io_exception.h"

namespace oxcore::system {

namespace {

enum class ErrorClass { kSysError, kAccessDenied, kFileExists, kFileNotFound, kDiskFull, kTimeOut };

struct CodeClass {
  int32_t code;
  ErrorClass errorClass;
};

// Win32 codes: file not found, path not found, invalid drive, no more files, bad network path,
// bad network name, bad path name, file name too long; access denied; file exists, already
// exists; disk full; connection timed out.
constexpr CodeClass kWin32Classes[] = {
    {2, ErrorClass::kFileNotFound},   {3, ErrorClass::kFileNotFound},
    {15, ErrorClass::kFileNotFound},  {18, ErrorClass::kFileNotFound},
    {53, ErrorClass::kFileNotFound},  {67, ErrorClass::kFileNotFound},
    {161, ErrorClass::kFileNotFound}, {206, ErrorClass::kFileNotFound},
    {5, ErrorClass::kAccessDenied},   {80, ErrorClass::kFileExists},
    {183, ErrorClass::kFileExists},   {112, ErrorClass::kDiskFull},
    {10060, ErrorClass::kTimeOut},
};

// errno values as the C runtimes of both backends number them: ENOENT, ENOTDIR; EACCES; EEXIST;
// ENOSPC.
constexpr CodeClass kPosixClasses[] = {
    {2, ErrorClass::kFileNotFound},  {20, ErrorClass::kFileNotFound},
    {13, ErrorClass::kAccessDenied}, {17, ErrorClass::kFileExists},
    {28, ErrorClass::kDiskFull},
};

template <std::size_t N>
ErrorClass Lookup(const CodeClass (&table)[N], int32_t code) noexcept {
  for (const CodeClass& entry : table)
    if (entry.code == code) return entry.errorClass;
  return ErrorClass::kSysError;
}

bool SameText(const char* a, const char* b) noexcept {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// The category text that the exception keeps: one of the two static constants, so the pointer
// stays valid for the exception's whole life whatever the caller passed.
const char* StaticCategory(const char* category) noexcept {
  if (SameText(category, kCategoryPosix)) return kCategoryPosix;
  if (SameText(category, kCategoryWin32)) return kCategoryWin32;
  return category;
}

// Throws by table, then releases the owned message during unwinding (the exception holds its
// own copy).
[[noreturn]] void ThrowOwned(const char* category, int32_t code, data::UTF16String* message) {
  Ref<data::UTF16String> held = Ref<data::UTF16String>::Adopt(message);
  ThrowSystemError(category, code, held.get());
}

// Appends the caller's formatted text to `text`, ending `arguments` (which the caller started) on
// every way out.
void AppendStarted(impl::UTF16Builder& text, const char* format, va_list& arguments) {
  try {
    impl::AppendFormatV(text, format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
}

}  // namespace

void ThrowSystemError(const char* category, int32_t code, data::IOXString* message) {
  category = StaticCategory(category);
  const bool posix = category == kCategoryPosix;
  switch (posix ? Lookup(kPosixClasses, code) : Lookup(kWin32Classes, code)) {
    case ErrorClass::kFileNotFound:
      throw io::OXFileNotFound(message, category, code);
    case ErrorClass::kAccessDenied:
      throw OXAccessDenied(message, category, code);
    case ErrorClass::kFileExists:
      throw io::OXFileExists(message, category, code);
    case ErrorClass::kDiskFull:
      throw io::OXDiskFull(message, category, code);
    case ErrorClass::kTimeOut:
      throw io::OXTimeOut(message);
    case ErrorClass::kSysError:
      break;
  }
  throw OXSysError(message, category, code);
}

void ThrowWin32Error(uint32_t code, const char* format, ...) {
  impl::UTF16BuilderT<255> text;
  va_list arguments;
  va_start(arguments, format);
  AppendStarted(text, format, arguments);
  unichar systemText[kSystemErrorTextSize];
  impl::AppendFormat(text, " <%d: %S>", static_cast<int>(code), SystemErrorText(code, systemText));
  ThrowOwned(kCategoryWin32, static_cast<int32_t>(code), text.ToString());
}

void ThrowFailedCall(const char* function, uint32_t code) {
  ThrowWin32Error(code, "%s() failed", function);
}

void ThrowPosixError(int32_t value, const char* format, ...) {
  impl::UTF16BuilderT<255> text;
  va_list arguments;
  va_start(arguments, format);
  AppendStarted(text, format, arguments);
  impl::AppendFormat(text, " <%d: %s>", static_cast<int>(value), PosixErrorText(value));
  ThrowOwned(kCategoryPosix, value, text.ToString());
}

uint32_t ToWaitMilliseconds(double seconds) noexcept {
  const double milliseconds = seconds * 1000.0;
  // NaN and negative waits have no conversion; should one arrive, it means "do not wait".
  if (!(milliseconds > 0.0)) return 0;
  if (milliseconds > 2147483647.0) return kInfiniteWait;
  return static_cast<uint32_t>(milliseconds);
}

}  // namespace oxcore::system
