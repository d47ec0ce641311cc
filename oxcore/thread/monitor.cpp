// The monitor table and the monitor operations. The table's spin lock guards only the lending
// bookkeeping (owner, use count, the list); it is never held while a thread blocks on a record's
// lock or waits on its events.
#include "oxcore/thread/monitor.h"

#include <cstdlib>

#include "oxcore/base/exception.h"
#include "oxcore/base/spin_lock.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"

namespace oxcore::thread {

namespace {

constexpr int kInitialRecords = 5;

base::SpinLock tableLock;
MonitorRecord* tableHead = nullptr;
bool tableSetUp = false;  // set once; the table is not set up again after the at-exit clean-up

// Seconds to the wait time of WaitFor. Negative and NaN values only check for a notification.
uint32_t WaitMilliseconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return 0;
  return system::ToWaitMilliseconds(seconds);
}

}  // namespace

struct MonitorTableAccess {
  // A free record with its condition lock. Raises on failure, leaving nothing behind.
  static MonitorRecord* NewRecord() {
    MonitorRecord* record = new MonitorRecord();
    try {
      record->lock_ = condition::New();
    } catch (...) {
      delete record;
      throw;
    }
    return record;
  }

  static void DeleteRecord(MonitorRecord* record) noexcept {
    condition::Delete(record->lock_);
    record->lock_ = nullptr;
    delete record;
  }

  static void PushRecord(MonitorRecord* record) noexcept {
    record->next_ = tableHead;
    tableHead = record;
  }

  // Runs under the table lock.
  static void SetUpLocked() {
    if (tableSetUp) return;
    if (tableHead == nullptr) {
      for (int i = 0; i < kInitialRecords; ++i) PushRecord(NewRecord());
    }
    tableSetUp = true;
    std::atexit(&CleanUp);
  }

  // Lends the object's record, a free one, or a new one, and counts the entry.
  static MonitorRecord* Lend(const void* object) {
    base::SpinLockGuard guard(tableLock);
    SetUpLocked();
    MonitorRecord* firstFree = nullptr;
    MonitorRecord* found = nullptr;
    for (MonitorRecord* record = tableHead; record != nullptr; record = record->next_) {
      if (record->owner_ == object) {
        found = record;
        break;
      }
      if (firstFree == nullptr && record->owner_ == nullptr) firstFree = record;
    }
    if (found == nullptr) {
      found = firstFree;
      if (found == nullptr) {
        found = NewRecord();
        PushRecord(found);
      }
      found->owner_ = object;
    }
    ++found->useCount_;
    return found;
  }

  static void Return(MonitorRecord* record) noexcept {
    base::SpinLockGuard guard(tableLock);
    if (--record->useCount_ == 0) record->owner_ = nullptr;
  }

  // At exit: every record leaves the table; free ones are destroyed, records still in use are
  // only unlinked (their users may still leave them).
  // Frees the free records. A record still lent to a thread that outlives the exit handlers stays
  // in the table, so that thread can still give it back (and it is not lost memory).
  static void CleanUp() noexcept {
    base::SpinLockGuard guard(tableLock);
    MonitorRecord** link = &tableHead;
    while (MonitorRecord* record = *link) {
      if (record->owner_ == nullptr) {
        *link = record->next_;
        DeleteRecord(record);
      } else {
        link = &record->next_;
      }
    }
  }

  static std::size_t Size() noexcept {
    base::SpinLockGuard guard(tableLock);
    std::size_t size = 0;
    for (MonitorRecord* record = tableHead; record != nullptr; record = record->next_) ++size;
    return size;
  }
};

const void* MonitorRecord::Owner() const noexcept {
  base::SpinLockGuard guard(tableLock);
  return owner_;
}

int32_t MonitorRecord::UseCount() const noexcept {
  base::SpinLockGuard guard(tableLock);
  return useCount_;
}

MonitorRecord* IOXMonitor::Enter(const void* object) noexcept {
  if (object == nullptr) return nullptr;
  return base::NoThrow("oxcore::thread::IOXMonitor::Enter", [object] {
    MonitorRecord* record = MonitorTableAccess::Lend(object);
    condition::Lock(record->lock_);
    ++record->entryCount_;
    return record;
  });
}

void IOXMonitor::Exit(MonitorRecord* record) noexcept {
  if (record == nullptr) return;
  // The lock is left (waking whom a notification is for) before the record is given back: a
  // free record may be lent to another object, or freed at exit, once it is given back.
  --record->entryCount_;
  condition::Unlock(record->lock_);
  MonitorTableAccess::Return(record);
}

bool OXSynchronized::WaitFor(double seconds) noexcept {
  MonitorRecord* record = record_;
  if (record == nullptr) return false;
  return base::NoThrow("oxcore::thread::OXSynchronized::WaitFor", [record, seconds] {
    const uint32_t milliseconds = WaitMilliseconds(seconds);
    ++record->waiterCount_;
    // Release every entry of this thread so that others can enter while it waits.
    const int32_t entries = record->entryCount_;
    for (int32_t i = 0; i < entries; ++i) {
      --record->entryCount_;
      condition::Unlock(record->lock_);
    }
    uint32_t code = 0;
    const condition::Wake wake = condition::Wait(record->lock_, milliseconds, &code);
    for (int32_t i = 0; i < entries; ++i) {
      condition::Lock(record->lock_);
      ++record->entryCount_;
    }
    switch (wake) {
      case condition::Wake::kNotifyOne:
        --record->waiterCount_;
        return true;
      case condition::Wake::kNotifyAll:
        // The last waiter woken by NotifyAll ends the broadcast.
        if (record->waiterCount_ == 1) condition::ResetNotifyAll(record->lock_);
        --record->waiterCount_;
        return true;
      case condition::Wake::kTimeOut:
        --record->waiterCount_;
        return false;
      case condition::Wake::kFailed:
        break;
    }
    --record->waiterCount_;
    condition::ThrowWaitFailed(code);
  });
}

void OXSynchronized::Notify() noexcept {
  MonitorRecord* record = record_;
  if (record == nullptr) return;
  base::NoThrow("oxcore::thread::OXSynchronized::Notify", [record] {
    if (record->waiterCount_ > 0) condition::SetNotifyOne(record->lock_);
  });
}

void OXSynchronized::NotifyAll() noexcept {
  MonitorRecord* record = record_;
  if (record == nullptr) return;
  base::NoThrow("oxcore::thread::OXSynchronized::NotifyAll", [record] {
    if (record->waiterCount_ > 0) condition::SetNotifyAll(record->lock_);
  });
}

void PrepareMonitorTable() noexcept {
  base::NoThrow("oxcore::thread::PrepareMonitorTable", [] {
    base::SpinLockGuard guard(tableLock);
    MonitorTableAccess::SetUpLocked();
  });
}

std::size_t MonitorTableSize() noexcept { return MonitorTableAccess::Size(); }

}  // namespace oxcore::thread
