#include <time.h>

#include "oxcore/util/log.h"

namespace oxcore::util {

LocalTime CurrentLocalTime() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  if (::localtime_r(&now.tv_sec, &local) == nullptr) return LocalTime{0, 0, 0, 0, 0, 0, 0};
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int32_t>(now.tv_nsec / 1000000)};
}

}  // namespace oxcore::util
