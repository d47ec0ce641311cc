// The condition lock behind a monitor record: a re-entrant lock and two events, notify-one
// (auto-reset) and notify-all (manual-reset), both created non-signalled. The backend defines
// ConditionLock (condition_lock_win32.cpp, condition_lock_posix.cpp); the monitor's bookkeeping
// (entry and waiter counts) stays in the shared code.
#pragma once

#include <cstdint>

#include "oxcore/thread/monitor.h"

namespace oxcore::thread::condition {

// Creates the events and the lock. Raises OXSysError when the system refuses; nothing is left
// behind then.
ConditionLock* New();
// Destroys the lock, then closes the notify-all and the notify-one event. Null is ignored.
void Delete(ConditionLock* lock) noexcept;

// Takes the lock (may block; re-entrant for the holder) and leaves it once.
void Lock(ConditionLock* lock) noexcept;
void Unlock(ConditionLock* lock) noexcept;

enum class Wake { kNotifyOne, kNotifyAll, kTimeOut, kFailed };

// Waits, without holding the lock, until one of the events is signalled or `milliseconds` pass
// (system::kInfiniteWait: no limit; 0: only a check). Notify-one wins when both are signalled, and
// waking by it resets it. kFailed stores the system's error code in `code`; the caller raises it
// through ThrowWaitFailed once it holds the lock again.
Wake Wait(ConditionLock* lock, uint32_t milliseconds, uint32_t* code) noexcept;
[[noreturn]] void ThrowWaitFailed(uint32_t code);

// Event changes, made by the holder of the lock; a failure raises OXSysError. The waiters of an
// event set may be woken as late as the holder leaves the lock (its last Unlock).
void SetNotifyOne(ConditionLock* lock);
void SetNotifyAll(ConditionLock* lock);
void ResetNotifyAll(ConditionLock* lock);

}  // namespace oxcore::thread::condition
