#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "tests/support/memory_support.h"

namespace oxcore::memtest {

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize);
}

}  // namespace oxcore::memtest
