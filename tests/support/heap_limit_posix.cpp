#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/heap_limit.h"

namespace oxcore::basetest {

bool ThrowsOnAnExhaustedHeap() { return true; }

void CapAddressSpace() {
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages == 0) return;
  const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit limit{size + (rlim_t{64} << 20), size + (rlim_t{64} << 20)};
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace oxcore::basetest
