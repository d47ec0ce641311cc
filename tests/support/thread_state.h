// Whether another thread is blocked in the system, for tests that must act only once a thread
// waits (on a lock, an event, a transfer) rather than sleep and hope it got there.
#pragma once

#include <cstdint>

namespace oxcore::rttest {

// The calling thread, as ThreadSleeps knows it (its system thread id, never 0).
int64_t CurrentThreadToken() noexcept;

// Whether the thread sleeps in the system at this moment (POSIX: its state in /proc is S or D).
// Win32 does not show it to the process, so there it is always true, and tests rely on the
// library's own counts (waiters, waiting transfers, users of a monitor record) alone.
bool ThreadSleeps(int64_t token) noexcept;

}  // namespace oxcore::rttest
