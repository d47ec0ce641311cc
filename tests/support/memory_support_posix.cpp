#include <unistd.h>

#include <cstdio>

#include "tests/support/memory_support.h"

namespace oxcore::memtest {

int64_t ResidentBytes() {
  long total = 0;
  long resident = -1;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (std::fscanf(statm, "%ld %ld", &total, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident < 0 ? -1 : static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace oxcore::memtest
