#include <windows.h>

#include "oxcore/base/spin_lock.h"

namespace oxcore::base {

void YieldThread() noexcept { SwitchToThread(); }

}  // namespace oxcore::base
