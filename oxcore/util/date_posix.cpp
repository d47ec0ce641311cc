#include <time.h>

#include "oxcore/util/date.h"

namespace oxcore::util {

int32_t Date::LocalTimeText(int64_t seconds, char* buffer) noexcept {
  const time_t time = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(time) != seconds) return 0;
  // ctime_r writes at most 26 bytes (24 characters, a line feed, the NUL) or fails.
  if (::ctime_r(&time, buffer) == nullptr) return 0;
  int32_t length = 0;
  while (length < kTextBufferSize - 1 && buffer[length] != '\0' && buffer[length] != '\n') ++length;
  if (length > 24) length = 24;
  buffer[length] = '\0';
  return length;
}

}  // namespace oxcore::util
