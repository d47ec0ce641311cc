// The condition lock on Win32: three unnamed events, entry and notify-one auto-reset, notify-all
// manual-reset. Setting an event wakes its waiters at once, so no wake-up is left owing.
#include "oxcore/win32/win32_calls.h"

#include <new>

#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"

namespace oxcore::thread {

class ConditionLock {
 public:
  HANDLE entry = INVALID_HANDLE_VALUE;      // auto-reset
  HANDLE notifyOne = INVALID_HANDLE_VALUE;  // auto-reset
  HANDLE notifyAll = INVALID_HANDLE_VALUE;  // manual-reset
};

namespace condition {

namespace {

void CloseEvent(HANDLE& event) noexcept {
  if (event == INVALID_HANDLE_VALUE) return;
  CloseHandle(event);
  event = INVALID_HANDLE_VALUE;
}

}  // namespace

ConditionLock* New() {
  ConditionLock* lock = new ConditionLock();
  try {
    lock->notifyOne = win32::OxCreateEvent(FALSE, FALSE, nullptr, nullptr);
    lock->notifyAll = win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
    lock->entry = win32::OxCreateEvent(FALSE, FALSE, nullptr, nullptr);
  } catch (...) {
    CloseEvent(lock->notifyAll);
    CloseEvent(lock->notifyOne);
    delete lock;
    throw;
  }
  return lock;
}

void Delete(ConditionLock* lock) noexcept {
  if (lock == nullptr) return;
  CloseEvent(lock->entry);
  CloseEvent(lock->notifyAll);
  CloseEvent(lock->notifyOne);
  delete lock;
}

void WaitEntry(ConditionLock* lock) {
  if (WaitForSingleObject(lock->entry, INFINITE) == WAIT_FAILED) {
    system::ThrowFailedCall("WaitForSingleObject", GetLastError());
  }
}

void SetEntry(ConditionLock* lock) noexcept { SetEvent(lock->entry); }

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

int32_t SetNotifyOne(ConditionLock* lock) {
  win32::OxSetEvent(lock->notifyOne);
  return 0;
}

bool SetNotifyAll(ConditionLock* lock) {
  win32::OxSetEvent(lock->notifyAll);
  return false;
}

void ResetNotifyAll(ConditionLock* lock) { win32::OxResetEvent(lock->notifyAll); }

void WakeSleepers(ConditionLock*, int32_t, bool) noexcept {}

}  // namespace condition
}  // namespace oxcore::thread
