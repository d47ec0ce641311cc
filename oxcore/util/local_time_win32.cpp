#include "oxcore/util/log.h"
#include "oxcore/win32/win32_calls.h"

namespace oxcore::util {

LocalTime CurrentLocalTime() noexcept {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace oxcore::util
