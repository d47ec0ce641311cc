#include <time.h>

#include "oxcore/util/log.h"

namespace oxcore::util {

namespace {

// The broken-down local time of the last second this thread read, so that the conversion (and
// the C library's time-zone lock) is paid once a second per thread, not once per line. Local
// time changes only at second boundaries, so the fields of a cached second are what a fresh
// conversion would give.
struct SecondFields {
  time_t second;
  LocalTime fields;  // millisecond unused
  bool valid;
};

thread_local SecondFields tLastSecond{0, {0, 0, 0, 0, 0, 0, 0}, false};

}  // namespace

LocalTime CurrentLocalTime() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  SecondFields& last = tLastSecond;
  if (!last.valid || last.second != now.tv_sec) {
    struct tm local {};
    if (::localtime_r(&now.tv_sec, &local) == nullptr) return LocalTime{0, 0, 0, 0, 0, 0, 0};
    last.fields = LocalTime{local.tm_year + 1900,
                            local.tm_mon + 1,
                            local.tm_mday,
                            local.tm_hour,
                            local.tm_min,
                            local.tm_sec,
                            0};
    last.second = now.tv_sec;
    last.valid = true;
  }
  LocalTime time = last.fields;
  time.millisecond = static_cast<int32_t>(now.tv_nsec / 1000000);
  return time;
}

}  // namespace oxcore::util
