#include <sched.h>

#include <thread>

#include "oxcore/ncomm/processors.h"

namespace oxcore::ncomm::detail {

int32_t UsableProcessors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const auto all = static_cast<int32_t>(std::thread::hardware_concurrency());
  return all > 0 ? all : 1;
}

}  // namespace oxcore::ncomm::detail
