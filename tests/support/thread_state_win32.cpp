#include <windows.h>

#include "tests/support/thread_state.h"

namespace oxcore::rttest {

int64_t CurrentThreadToken() noexcept { return static_cast<int64_t>(GetCurrentThreadId()); }

bool ThreadSleeps(int64_t) noexcept { return true; }

}  // namespace oxcore::rttest
