// The system part of a monitor record: an entry event on which threads that find the monitor
// held sleep, and the two events of WaitFor, notify-one (auto-reset) and notify-all
// (manual-reset), all created non-signalled. The backend defines ConditionLock
// (condition_lock_win32.cpp, condition_lock_posix.cpp); the lock itself (holder, entry count) and
// the waiter count are the monitor's bookkeeping in the shared code.
#pragma once

#include <cstdint>

#include "oxcore/thread/monitor.h"

namespace oxcore::thread::condition {

// Creates the events. Raises OXSysError when the system refuses; nothing is left behind then.
ConditionLock* New();
// Closes the events. Null is ignored.
void Delete(ConditionLock* lock) noexcept;

// The entry event, an auto-reset event: SetEntry releases one thread inside WaitEntry, or the
// next one to arrive. The monitor sets it at most once before a sleeper has taken it. WaitEntry
// blocks without limit and raises OXSysError when the wait fails.
void WaitEntry(ConditionLock* lock);
void SetEntry(ConditionLock* lock) noexcept;

enum class Wake { kNotifyOne, kNotifyAll, kTimeOut, kFailed };

// Waits, without holding the monitor, until one of the events is signalled or `milliseconds`
// pass (system::kInfiniteWait: no limit; 0: only a check). Notify-one wins when both are
// signalled, and waking by it resets it. Only a broadcast made after the wait began counts:
// `broadcastsSeen` is the broadcast number that the waiter saw then (SetNotifyAll). kFailed
// stores the system's error code in `code`; the caller raises it through ThrowWaitFailed once it
// holds the monitor again.
Wake Wait(ConditionLock* lock, uint32_t milliseconds, uint32_t broadcastsSeen,
          uint32_t* code) noexcept;
[[noreturn]] void ThrowWaitFailed(uint32_t code);

// Event changes, made by the holder of the monitor; a failure raises OXSysError. A backend may
// leave the wake-up of sleeping waiters to WakeSleepers, which the holder calls once it has left
// the monitor: SetNotifyOne returns the wake-ups it owes (0 or 1), SetNotifyAll whether it owes
// a broadcast. `broadcasts` numbers the broadcast (one more than the last). The notify-all event
// stays set until ResetNotifyAll, which the monitor calls once every thread the broadcasts woke
// holds it again.
int32_t SetNotifyOne(ConditionLock* lock);
bool SetNotifyAll(ConditionLock* lock, uint32_t broadcasts);
void ResetNotifyAll(ConditionLock* lock);
void WakeSleepers(ConditionLock* lock, int32_t wakeOne, bool wakeAll) noexcept;

}  // namespace oxcore::thread::condition
