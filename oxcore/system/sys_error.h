// System errors: OXSysError carries the category ("Win32" or "Posix") and the code; the code
// chooses the class, so callers can catch a missing file or a refused access without looking at
// numbers. Messages end with the code and the system's text: "%s() failed <%d: %S>".
#pragma once

#include <cstdarg>
#include <cstdint>

#include "oxcore/base/exception.h"

namespace oxcore::system {

class OXSysError : public base::OXException {
 public:
  // Always inlined, as the constructors of the subclasses: the trace taken by the base
  // constructor starts in the code that makes the error at every optimization level.
  __attribute__((always_inline))
  OXSysError(data::IOXString* message, const char* category, int32_t code)
      : OXException(message), category_(category), code_(code) {}

  const char* Category() const noexcept { return category_; }
  int32_t Code() const noexcept { return code_; }

 private:
  const char* category_;
  int32_t code_;
};

// A subclass of OXSysError that adds nothing (an inherited constructor would add a frame).
#define OXCORE_DECLARE_SYSTEM_ERROR(Name)                                        \
  class Name : public ::oxcore::system::OXSysError {                             \
   public:                                                                       \
    __attribute__((always_inline))                                               \
    Name(::oxcore::data::IOXString* message, const char* category, int32_t code) \
        : OXSysError(message, category, code) {}                                 \
  }

OXCORE_DECLARE_SYSTEM_ERROR(OXAccessDenied);

inline constexpr const char* kCategoryWin32 = "Win32";
inline constexpr const char* kCategoryPosix = "Posix";

// The system's text for a Win32 code into `buffer` (512 units), without trailing CR/LF; "N/A"
// when there is none (always on a backend without the Win32 message table).
inline constexpr int kSystemErrorTextSize = 512;
const unichar* SystemErrorText(uint32_t code, unichar* buffer);
// The C runtime's standard message for an errno value, or "N/A".
const char* PosixErrorText(int32_t value);

// Throwing by table. The Win32 time-out code 10060 throws OXTimeOut from the message alone.
[[noreturn]] void ThrowWin32Error(uint32_t code, const char* format, ...);
[[noreturn]] void ThrowFailedCall(const char* function, uint32_t code);
[[noreturn]] void ThrowPosixError(int32_t value, const char* format, ...);
// Throws the class the table gives for (category, code) with a ready message.
[[noreturn]] void ThrowSystemError(const char* category, int32_t code, data::IOXString* message);

// Seconds to a Win32 wait time: above 2147483647 ms the infinite wait 0xFFFFFFFF, otherwise the
// milliseconds truncated; NaN and negative values give 0.
uint32_t ToWaitMilliseconds(double seconds) noexcept;
inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

}  // namespace oxcore::system
