#include <malloc.h>

#include "oxcore/ncomm/server_memory.h"

namespace oxcore::ncomm::detail {

void ReturnFreeMemory() noexcept {
#if defined(__GLIBC__)
  // Also the free pages inside each thread's heap, not only those at its top.
  malloc_trim(0);
#endif
}

}  // namespace oxcore::ncomm::detail
