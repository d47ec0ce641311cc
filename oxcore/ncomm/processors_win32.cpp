#include <windows.h>

#include <thread>

#include "oxcore/ncomm/processors.h"

namespace oxcore::ncomm::detail {

int32_t UsableProcessors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int32_t count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  const auto all = static_cast<int32_t>(std::thread::hardware_concurrency());
  return all > 0 ? all : 1;
}

}  // namespace oxcore::ncomm::detail
