#include <time.h>

#include "oxcore/util/date.h"

namespace oxcore::util {

int32_t Date::LocalTimeText(int64_t seconds, char* buffer) noexcept {
  const time_t time = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(time) != seconds) return 0;
  // The runtime's ctime text lives in a per-thread buffer; it is null for times the runtime
  // cannot render (before 1970, after the year 3000).
  const char* text = ::ctime(&time);
  if (text == nullptr) return 0;
  int32_t length = 0;
  while (length < 24 && text[length] != '\0' && text[length] != '\n') {
    buffer[length] = text[length];
    ++length;
  }
  buffer[length] = '\0';
  return length;
}

}  // namespace oxcore::util
