// The condition lock on Win32: three unnamed events, entry and notify-one auto-reset, notify-all
// manual-reset. Setting an event wakes its waiters at once, so no wake-up is left owing.
#include "oxcore/win32/win32_calls.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"

namespace oxcore::thread {

class ConditionLock {
 public:
  HANDLE entry = INVALID_HANDLE_VALUE;      // auto-reset
  HANDLE notifyOne = INVALID_HANDLE_VALUE;  // auto-reset
  HANDLE notifyAll = INVALID_HANDLE_VALUE;  // manual-reset
  std::atomic<uint32_t> broadcasts{0};      // the number of the last broadcast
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

namespace {

Wake Failed(uint32_t* code, DWORD result) noexcept {
  // Events cannot be abandoned; anything but a failure of the wait is an invalid handle.
  *code = result == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE;
  return Wake::kFailed;
}

}  // namespace

// The notify-all event may still be set for a broadcast made before this wait began, until the
// threads it woke hold the monitor again: meanwhile this thread waits on the notify-one event
// alone, a millisecond at a time, and looks again.
Wake Wait(ConditionLock* lock, uint32_t milliseconds, uint32_t broadcastsSeen,
          uint32_t* code) noexcept {
  const HANDLE events[2] = {lock->notifyOne, lock->notifyAll};
  const bool limited = milliseconds != INFINITE;
  const ULONGLONG deadline = limited ? GetTickCount64() + milliseconds : 0;
  DWORD left = milliseconds;
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, left);
    if (result == WAIT_OBJECT_0) return Wake::kNotifyOne;
    if (result == WAIT_TIMEOUT) return Wake::kTimeOut;
    if (result != WAIT_OBJECT_0 + 1) return Failed(code, result);
    if (lock->broadcasts.load(std::memory_order_acquire) != broadcastsSeen) return Wake::kNotifyAll;
    const DWORD slice = std::min<DWORD>(left, 1);
    const DWORD alone = WaitForSingleObject(lock->notifyOne, slice);
    if (alone == WAIT_OBJECT_0) return Wake::kNotifyOne;
    if (alone != WAIT_TIMEOUT) return Failed(code, alone);
    if (limited) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return Wake::kTimeOut;
      left = static_cast<DWORD>(deadline - now);
    }
  }
}

void ThrowWaitFailed(uint32_t code) { system::ThrowFailedCall("WaitForMultipleObjects", code); }

int32_t SetNotifyOne(ConditionLock* lock) {
  win32::OxSetEvent(lock->notifyOne);
  return 0;
}

bool SetNotifyAll(ConditionLock* lock, uint32_t broadcasts) {
  lock->broadcasts.store(broadcasts, std::memory_order_release);
  win32::OxSetEvent(lock->notifyAll);
  return false;
}

void ResetNotifyAll(ConditionLock* lock) { win32::OxResetEvent(lock->notifyAll); }

void WakeSleepers(ConditionLock*, int32_t, bool) noexcept {}

}  // namespace condition
}  // namespace oxcore::thread
