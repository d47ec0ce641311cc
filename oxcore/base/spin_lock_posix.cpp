#include <sched.h>

#include "oxcore/base/spin_lock.h"

namespace oxcore::base {

void YieldThread() noexcept { sched_yield(); }

}  // namespace oxcore::base
