#include "oxcore/util/log.h"
#include "oxcore/win32/win32_calls.h"

#include <cstdint>

namespace oxcore::util {

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns
constexpr uint64_t kTicksPerMillisecond = 10000;

// The local fields of the last second this thread read, so that the conversion to local time is
// paid once a second per thread, not once per line. The time-zone bias changes only at second
// boundaries, so the fields of a cached second are what GetLocalTime would give.
struct SecondFields {
  uint64_t second;
  LocalTime fields;  // millisecond unused
  bool valid;
};

thread_local SecondFields tLastSecond{0, {0, 0, 0, 0, 0, 0, 0}, false};

LocalTime FromSystemTime(const SYSTEMTIME& time) {
  return LocalTime{time.wYear,   time.wMonth,  time.wDay,         time.wHour,
                   time.wMinute, time.wSecond, time.wMilliseconds};
}

}  // namespace

// The clock GetLocalTime reads (the system time), converted as it converts it.
LocalTime CurrentLocalTime() noexcept {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t second = ticks / kTicksPerSecond;
  SecondFields& last = tLastSecond;
  if (!last.valid || last.second != second) {
    FILETIME local;
    SYSTEMTIME fields;
    if (!::FileTimeToLocalFileTime(&now, &local) || !::FileTimeToSystemTime(&local, &fields)) {
      ::GetLocalTime(&fields);
      return FromSystemTime(fields);
    }
    last.fields = FromSystemTime(fields);
    last.second = second;
    last.valid = true;
  }
  LocalTime time = last.fields;
  time.millisecond = static_cast<int32_t>((ticks / kTicksPerMillisecond) % 1000);
  return time;
}

}  // namespace oxcore::util
