#include "server/limits.h"

namespace fileop {

void RaiseProcessLimits() noexcept {}  // handles have no per-process soft limit

}  // namespace fileop
