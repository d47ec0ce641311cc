// The monitor table and the monitor operations. A stripe's spin lock guards the lending
// bookkeeping of its records (owner, use count, its list) and each record's lock state (holder,
// entry count, sleepers); it is never held while a thread sleeps, waits on an event or allocates.
#include "oxcore/thread/monitor.h"

#include <cstdlib>

#include "oxcore/base/exception.h"
#include "oxcore/base/spin_lock.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"
#include "oxcore/thread/tls.h"

namespace oxcore::thread {

namespace {

constexpr int kInitialRecords = 5;
constexpr unsigned kStripeBits = 6;
constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;

// One stripe per 128 bytes, so that threads on different stripes share no cache line, nor a pair
// of lines that the processor fetches together.
struct alignas(128) Stripe {
  base::SpinLock lock;
  MonitorRecord* head = nullptr;  // records lent to this stripe's objects, and free ones
};

Stripe gStripes[kStripes];

// The five records made ahead, not yet in any stripe.
base::SpinLock gAheadLock;
MonitorRecord* gAheadHead = nullptr;
std::atomic<std::size_t> gRecords{0};
std::atomic<bool> gSetUp{false};  // set once; the table is not set up again after the clean-up

uint32_t StripeIndex(const void* object) noexcept {
  uintptr_t address = reinterpret_cast<uintptr_t>(object);
  if constexpr (sizeof(address) > 4) address ^= address >> 29;
  const uint32_t mixed = static_cast<uint32_t>(address >> 3) * 0x9E3779B1u;
  return mixed >> (32 - kStripeBits);
}

// Seconds to the wait time of WaitFor. Negative and NaN values only check for a notification.
uint32_t WaitMilliseconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return 0;
  return system::ToWaitMilliseconds(seconds);
}

}  // namespace

struct MonitorTableAccess {
  // The stripe listing a record in use.
  static Stripe& StripeOf(const MonitorRecord* record) noexcept {
    return gStripes[record->stripe_.load(std::memory_order_relaxed)];
  }

  // A free record with its condition lock. Raises on failure, leaving nothing behind.
  static MonitorRecord* NewRecord() {
    MonitorRecord* record = new MonitorRecord();
    try {
      record->lock_ = condition::New();
    } catch (...) {
      delete record;
      throw;
    }
    gRecords.fetch_add(1, std::memory_order_relaxed);
    return record;
  }

  static void DeleteRecord(MonitorRecord* record) noexcept {
    condition::Delete(record->lock_);
    record->lock_ = nullptr;
    delete record;
    gRecords.fetch_sub(1, std::memory_order_relaxed);
  }

  static MonitorRecord* PopAhead() noexcept {
    base::SpinLockGuard guard(gAheadLock);
    MonitorRecord* record = gAheadHead;
    if (record != nullptr) gAheadHead = record->next_;
    return record;
  }

  // Makes the first five records (outside any lock) and registers the clean-up, once.
  static void SetUp() {
    static const bool done = [] {
      MonitorRecord* made[kInitialRecords] = {};
      try {
        for (MonitorRecord*& record : made) record = NewRecord();
      } catch (...) {
        for (MonitorRecord* record : made) {
          if (record != nullptr) DeleteRecord(record);
        }
        throw;
      }
      {
        base::SpinLockGuard guard(gAheadLock);
        for (MonitorRecord* record : made) {
          record->next_ = gAheadHead;
          gAheadHead = record;
        }
      }
      std::atexit(&CleanUp);
      gSetUp.store(true, std::memory_order_release);
      return true;
    }();
    (void)done;
  }

  static bool IsFree(const MonitorRecord* record) noexcept {
    return record->useCount_.load(std::memory_order_relaxed) == 0;
  }

  static void Link(Stripe& stripe, uint32_t index, MonitorRecord* record) noexcept {
    record->next_ = stripe.head;
    stripe.head = record;
    record->stripe_.store(index, std::memory_order_relaxed);
  }

  static void Unlink(Stripe& stripe, MonitorRecord* record) noexcept {
    MonitorRecord** link = &stripe.head;
    while (*link != record) link = &(*link)->next_;
    *link = record->next_;
    record->next_ = nullptr;
    record->stripe_.store(~0u, std::memory_order_relaxed);
  }

  // Takes the hint out of its stripe if it is free there and the stripe's lock is free (a thread
  // holds its own stripe's lock here, so it only tries); null otherwise.
  static MonitorRecord* TakeHint(MonitorRecord* hint) noexcept {
    const uint32_t index = hint->stripe_.load(std::memory_order_relaxed);
    if (index >= kStripes) return nullptr;
    Stripe& stripe = gStripes[index];
    if (!stripe.lock.TryLock()) return nullptr;
    MonitorRecord* taken = nullptr;
    if (hint->stripe_.load(std::memory_order_relaxed) == index && IsFree(hint)) {
      Unlink(stripe, hint);
      taken = hint;
    }
    stripe.lock.Unlock();
    return taken;
  }

  // Takes the first free record met out of any stripe (with no stripe locked); null when no
  // record is free anywhere.
  static MonitorRecord* TakeFreeElsewhere() noexcept {
    for (Stripe& stripe : gStripes) {
      base::SpinLockGuard guard(stripe.lock);
      for (MonitorRecord* record = stripe.head; record != nullptr; record = record->next_) {
        if (IsFree(record)) {
          Unlink(stripe, record);
          return record;
        }
      }
    }
    return nullptr;
  }

  // Takes the record's lock for `me` with `entries` entries; runs with the stripe locked and
  // returns with it unlocked.
  static void Acquire(Stripe& stripe, MonitorRecord* record, const void* me, int32_t entries) {
    const void* holder = record->holder_.load(std::memory_order_relaxed);
    if (holder == nullptr) {
      record->holder_.store(me, std::memory_order_relaxed);
      record->entryCount_ = entries;
    } else if (holder == me) {
      record->entryCount_ += entries;
    } else {
      AcquireHeld(stripe, record, me, entries);
    }
    stripe.lock.Unlock();
  }

  // Acquire of a record another thread holds; runs with the stripe locked and returns with it
  // locked, holding the record. The thread sleeps at once: it is counted under the stripe's lock,
  // so a leaving holder sees it and sets the entry event (one wake-up at a time, so that the
  // monitor keeps running on the threads awake instead of handing over at every Exit).
  static void AcquireHeld(Stripe& stripe, MonitorRecord* record, const void* me, int32_t entries) {
    do {
      ++record->blocked_;
      stripe.lock.Unlock();
      condition::WaitEntry(record->lock_);
      stripe.lock.Lock();
      --record->blocked_;
      record->entryWakeOwed_ = false;
    } while (record->holder_.load(std::memory_order_relaxed) != nullptr);
    record->holder_.store(me, std::memory_order_relaxed);
    record->entryCount_ = entries;
  }

  // Leaves the record's lock completely; `leaving` also ends one use (Exit). The record stays in
  // its stripe when its last use ends, and becomes the thread's hint. Then the owed wake-ups of
  // the waiters, and of one sleeper on the entry event, are made: a waiter or a sleeper still
  // uses the record, so it stays lent until then.
  static void Release(MonitorRecord* record, bool leaving) noexcept {
    const int32_t owedOne = record->owedNotifyOne_;
    const bool owedAll = record->owedNotifyAll_;
    record->owedNotifyOne_ = 0;
    record->owedNotifyAll_ = false;
    Stripe& stripe = StripeOf(record);
    bool wakeEntry = false;
    bool freed = false;
    stripe.lock.Lock();
    record->entryCount_ = 0;
    record->holder_.store(nullptr, std::memory_order_relaxed);
    if (leaving) {
      const int32_t uses = record->useCount_.load(std::memory_order_relaxed) - 1;
      record->useCount_.store(uses, std::memory_order_release);
      freed = uses == 0;
    }
    if (!freed && record->blocked_ > 0 && !record->entryWakeOwed_) {
      record->entryWakeOwed_ = true;
      wakeEntry = true;
    }
    stripe.lock.Unlock();
    if (freed) {
      // (Only a thread whose record is at hand keeps a hint: this is no place for a slow lookup.)
      auto* state = static_cast<TLS::ThreadState*>(tls::Cached());
      if (state != nullptr && state->monitorHint != record) state->monitorHint = record;
      return;
    }
    if (owedOne > 0 || owedAll) condition::WakeSleepers(record->lock_, owedOne, owedAll);
    if (wakeEntry) condition::SetEntry(record->lock_);
  }

  // Runs with the stripe locked and no record lent to the object; returns with it locked. Lends
  // the object the thread's hint if it is free in this stripe, else the stripe's first free
  // record (`firstFree`), else one got with the stripe unlocked: the hint from its stripe, one
  // made ahead, a free one of another stripe, or a new one. Another thread may have lent the
  // object a record meanwhile; the record got stays free in this stripe then.
  static MonitorRecord* LendFree(Stripe& stripe, uint32_t index, const void* object,
                                 MonitorRecord* firstFree) {
    TLS::ThreadState* state = TLS::Existing();
    MonitorRecord* hint = state != nullptr ? state->monitorHint : nullptr;
    MonitorRecord* free = nullptr;
    if (hint != nullptr && hint->stripe_.load(std::memory_order_relaxed) == index) {
      if (IsFree(hint)) free = hint;
    } else if (hint != nullptr) {
      free = TakeHint(hint);
      if (free != nullptr) Link(stripe, index, free);
    }
    if (free == nullptr) free = firstFree;
    if (free == nullptr) {
      stripe.lock.Unlock();
      if (!gSetUp.load(std::memory_order_acquire)) SetUp();
      free = PopAhead();
      if (free == nullptr) free = TakeFreeElsewhere();
      if (free == nullptr) free = NewRecord();
      free->owner_.store(nullptr, std::memory_order_relaxed);
      stripe.lock.Lock();
      Link(stripe, index, free);
      if (MonitorRecord* lent = Find(stripe, object, &firstFree)) return lent;
    }
    free->owner_.store(object, std::memory_order_relaxed);
    return free;
  }

  // The record lent to the object in its stripe, or null (then `firstFree` is the first free
  // record of the stripe, or null); runs with the stripe locked. A free record whose last owner
  // was the object is the object's again.
  static MonitorRecord* Find(const Stripe& stripe, const void* object,
                             MonitorRecord** firstFree) noexcept {
    *firstFree = nullptr;
    for (MonitorRecord* record = stripe.head; record != nullptr; record = record->next_) {
      if (record->owner_.load(std::memory_order_relaxed) == object) return record;
      if (*firstFree == nullptr && IsFree(record)) *firstFree = record;
    }
    return nullptr;
  }

  // Lends the object's record (or a free one) and takes its lock.
  static MonitorRecord* Enter(const void* object) {
    const void* me = tls::ThreadToken();
    const uint32_t index = StripeIndex(object);
    Stripe& stripe = gStripes[index];
    stripe.lock.Lock();
    MonitorRecord* firstFree;
    MonitorRecord* record = Find(stripe, object, &firstFree);
    if (record == nullptr) record = LendFree(stripe, index, object, firstFree);
    record->useCount_.store(record->useCount_.load(std::memory_order_relaxed) + 1,
                            std::memory_order_release);
    Acquire(stripe, record, me, 1);
    return record;
  }

  static void Exit(MonitorRecord* record) noexcept {
    if (record->entryCount_ > 1) {  // the holder keeps the lock
      base::SpinLockGuard guard(StripeOf(record).lock);
      --record->entryCount_;
      record->useCount_.store(record->useCount_.load(std::memory_order_relaxed) - 1,
                              std::memory_order_release);
      return;
    }
    Release(record, true);
  }

  // Takes the lock again after a wait, with the entries it had.
  static void Reacquire(MonitorRecord* record, int32_t entries) {
    const void* me = tls::ThreadToken();
    Stripe& stripe = StripeOf(record);
    stripe.lock.Lock();
    Acquire(stripe, record, me, entries);
  }

  // At exit: the records made ahead and never used are destroyed. Records in the stripes stay
  // (a thread's hint may name one, and a thread that outlives the exit handlers can still use
  // them); the stripes keep them reachable.
  static void CleanUp() noexcept {
    while (MonitorRecord* record = PopAhead()) DeleteRecord(record);
  }
};

MonitorRecord* IOXMonitor::Enter(const void* object) noexcept {
  if (object == nullptr) return nullptr;
  return base::NoThrow("oxcore::thread::IOXMonitor::Enter",
                       [object] { return MonitorTableAccess::Enter(object); });
}

void IOXMonitor::Exit(MonitorRecord* record) noexcept {
  if (record == nullptr) return;
  MonitorTableAccess::Exit(record);
}

bool OXSynchronized::WaitFor(double seconds) noexcept {
  MonitorRecord* record = record_;
  if (record == nullptr) return false;
  return base::NoThrow("oxcore::thread::OXSynchronized::WaitFor", [record, seconds] {
    const uint32_t milliseconds = WaitMilliseconds(seconds);
    ++record->waiterCount_;
    const uint32_t broadcastsBefore = record->broadcasts_;
    // Release every entry of this thread so that others can enter while it waits.
    const int32_t entries = record->entryCount_;
    MonitorTableAccess::Release(record, false);
    uint32_t code = 0;
    const condition::Wake wake =
        condition::Wait(record->lock_, milliseconds, broadcastsBefore, &code);
    MonitorTableAccess::Reacquire(record, entries);
    --record->waiterCount_;
    // The last thread back of those waiting at the last NotifyAll ends the broadcast (a thread
    // that began waiting after it is not woken by it, and does not count).
    if (broadcastsBefore != record->broadcasts_ && record->broadcastWaiters_ > 0 &&
        --record->broadcastWaiters_ == 0) {
      condition::ResetNotifyAll(record->lock_);
    }
    switch (wake) {
      case condition::Wake::kNotifyOne:
      case condition::Wake::kNotifyAll:
        return true;
      case condition::Wake::kTimeOut:
        return false;
      case condition::Wake::kFailed:
        break;
    }
    condition::ThrowWaitFailed(code);
  });
}

void OXSynchronized::Notify() noexcept {
  MonitorRecord* record = record_;
  if (record == nullptr) return;
  base::NoThrow("oxcore::thread::OXSynchronized::Notify", [record] {
    if (record->waiterCount_ > 0) record->owedNotifyOne_ += condition::SetNotifyOne(record->lock_);
  });
}

void OXSynchronized::NotifyAll() noexcept {
  MonitorRecord* record = record_;
  if (record == nullptr) return;
  base::NoThrow("oxcore::thread::OXSynchronized::NotifyAll", [record] {
    if (record->waiterCount_ == 0) return;
    if (condition::SetNotifyAll(record->lock_, record->broadcasts_ + 1)) {
      record->owedNotifyAll_ = true;
    }
    ++record->broadcasts_;
    record->broadcastWaiters_ = record->waiterCount_;
  });
}

void PrepareMonitorTable() noexcept {
  base::NoThrow("oxcore::thread::PrepareMonitorTable", [] { MonitorTableAccess::SetUp(); });
}

std::size_t MonitorTableSize() noexcept { return gRecords.load(std::memory_order_relaxed); }

}  // namespace oxcore::thread
