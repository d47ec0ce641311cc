// The condition lock on Win32: a critical section and two unnamed events.
#include "oxcore/win32/win32_calls.h"

#include <new>

#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"

namespace oxcore::thread {

class ConditionLock {
 public:
  CRITICAL_SECTION lock;
  HANDLE notifyOne = INVALID_HANDLE_VALUE;  // auto-reset
  HANDLE notifyAll = INVALID_HANDLE_VALUE;  // manual-reset
};

namespace condition {

ConditionLock* New() {
  ConditionLock* lock = new ConditionLock();
  try {
    lock->notifyOne = win32::OxCreateEvent(FALSE, FALSE, nullptr, nullptr);
    try {
      lock->notifyAll = win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
    } catch (...) {
      CloseHandle(lock->notifyOne);
      throw;
    }
  } catch (...) {
    delete lock;
    throw;
  }
  InitializeCriticalSection(&lock->lock);
  return lock;
}

void Delete(ConditionLock* lock) noexcept {
  if (lock == nullptr) return;
  DeleteCriticalSection(&lock->lock);
  if (lock->notifyAll != INVALID_HANDLE_VALUE) {
    CloseHandle(lock->notifyAll);
    lock->notifyAll = INVALID_HANDLE_VALUE;
  }
  if (lock->notifyOne != INVALID_HANDLE_VALUE) {
    CloseHandle(lock->notifyOne);
    lock->notifyOne = INVALID_HANDLE_VALUE;
  }
  delete lock;
}

void Lock(ConditionLock* lock) noexcept { EnterCriticalSection(&lock->lock); }

void Unlock(ConditionLock* lock) noexcept { LeaveCriticalSection(&lock->lock); }

Wake Wait(ConditionLock* lock, uint32_t milliseconds, uint32_t* code) noexcept {
  const HANDLE events[2] = {lock->notifyOne, lock->notifyAll};
  const DWORD result = WaitForMultipleObjects(2, events, FALSE, milliseconds);
  if (result == WAIT_FAILED) {
    *code = GetLastError();
    return Wake::kFailed;
  }
  switch (result) {
    case WAIT_OBJECT_0:
      return Wake::kNotifyOne;
    case WAIT_OBJECT_0 + 1:
      return Wake::kNotifyAll;
    case WAIT_TIMEOUT:
      return Wake::kTimeOut;
    default:
      // Events cannot be abandoned; anything else is a failure of the wait.
      *code = ERROR_INVALID_HANDLE;
      return Wake::kFailed;
  }
}

void ThrowWaitFailed(uint32_t code) { system::ThrowFailedCall("WaitForMultipleObjects", code); }

void SetNotifyOne(ConditionLock* lock) { win32::OxSetEvent(lock->notifyOne); }

void SetNotifyAll(ConditionLock* lock) { win32::OxSetEvent(lock->notifyAll); }

void ResetNotifyAll(ConditionLock* lock) { win32::OxResetEvent(lock->notifyAll); }

}  // namespace condition
}  // namespace oxcore::thread
