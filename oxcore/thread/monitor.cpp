// The monitor table and the monitor operations. A stripe's spin lock guards the lending of its
// records (their owner, their list, the claim of a free record); it is never held while a thread
// sleeps, waits on an event or allocates. The lock proper, the users and the sleepers of a record
// live in its state word, changed by compare-and-swap.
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

using State = MonitorRecord::State;
constexpr unsigned kCountBits = sizeof(State) >= 8 ? 30 : 14;
constexpr State kLocked = 1;
constexpr State kWakeOwed = 2;  // the entry event was set and its sleeper has not run yet
// Claimed by a lender: the owner is changing, and only the lender may touch the record.
constexpr State kLending = 4;
constexpr State kBlockedOne = 8;
constexpr State kUserOne = kBlockedOne << kCountBits;
constexpr State kBlockedMask = kUserOne - kBlockedOne;

int32_t Users(State state) noexcept { return static_cast<int32_t>(state / kUserOne); }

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

  // Claims a free record for lending; runs with the record's stripe locked. Fails when a thread
  // has taken the record back for its object meanwhile.
  static bool Claim(MonitorRecord* record) noexcept {
    State free = 0;
    return record->state_.compare_exchange_strong(free, kLending, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
  }

  // Gives a claimed record back as free, serving no object.
  static void Unclaim(MonitorRecord* record) noexcept {
    record->owner_.store(nullptr, std::memory_order_relaxed);
    record->state_.store(0, std::memory_order_release);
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

  // Claims the hint and takes it out of its stripe if it is free there and the stripe's lock is
  // free (a thread holds its own stripe's lock here, so it only tries); null otherwise.
  static MonitorRecord* TakeHint(MonitorRecord* hint) noexcept {
    const uint32_t index = hint->stripe_.load(std::memory_order_relaxed);
    if (index >= kStripes) return nullptr;
    Stripe& stripe = gStripes[index];
    if (!stripe.lock.TryLock()) return nullptr;
    MonitorRecord* taken = nullptr;
    if (hint->stripe_.load(std::memory_order_relaxed) == index && Claim(hint)) {
      Unlink(stripe, hint);
      taken = hint;
    }
    stripe.lock.Unlock();
    return taken;
  }

  // Claims and takes the first free record met out of any stripe (with no stripe locked); null
  // when no record is free anywhere.
  static MonitorRecord* TakeFreeElsewhere() noexcept {
    for (Stripe& stripe : gStripes) {
      base::SpinLockGuard guard(stripe.lock);
      for (MonitorRecord* record = stripe.head; record != nullptr; record = record->next_) {
        if (Claim(record)) {
          Unlink(stripe, record);
          return record;
        }
      }
    }
    return nullptr;
  }

  // The record's lock is now the thread's, with `entries` entries.
  static void Hold(MonitorRecord* record, const void* me, int32_t entries) noexcept {
    record->holder_.store(me, std::memory_order_relaxed);
    if (record->entryCount_ != entries) record->entryCount_ = entries;
  }

  // Adds the calling thread to the record's users, taking the lock when it is free; true when
  // taken. False when the record is being lent: nothing changed then.
  static bool Join(MonitorRecord* record, bool* locked) noexcept {
    State state = record->state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((state & kLending) != 0) return false;
      const State next = (state & kLocked) != 0 ? state + kUserOne : state + kUserOne + kLocked;
      if (record->state_.compare_exchange_weak(state, next, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        *locked = (state & kLocked) == 0;
        return true;
      }
    }
  }

  // Takes the record's lock for `me` with `entries` entries, a user of the record already: takes
  // it when free, even ahead of sleepers. Found held, the thread first gives up its time slice
  // once (a holder that was preempted, or is about to leave, runs meanwhile; where a processor is
  // idle the call returns at once), then sleeps on the entry event until woken and tries again.
  // The sleeper is counted in the state word, so a leaving holder sees it and sets the entry
  // event (one wake-up at a time, so that the monitor keeps running on the threads awake instead
  // of handing over at every Exit).
  static void Acquire(MonitorRecord* record, const void* me, int32_t entries) {
    State state = record->state_.load(std::memory_order_relaxed);
    bool woken = false;
    bool yielded = false;
    for (;;) {
      if ((state & kLocked) != 0 && !yielded) {
        yielded = true;
        base::YieldThread();
        state = record->state_.load(std::memory_order_relaxed);
        continue;
      }
      State next = woken ? state & ~kWakeOwed : state;
      next = (state & kLocked) != 0 ? next + kBlockedOne : next | kLocked;
      if (!record->state_.compare_exchange_weak(state, next, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        continue;
      }
      if ((state & kLocked) == 0) break;
      condition::WaitEntry(record->lock_);
      woken = true;
      state = record->state_.load(std::memory_order_relaxed);
    }
    Hold(record, me, entries);
  }

  // Leaves the record's lock completely; `leaving` also ends the thread's use (Exit). A leaving
  // holder that sees a sleeper, and no wake-up owed yet, owes it one. The record stays in its
  // stripe when its last use ends (the thread's hint still names it). Then the owed wake-ups of the
  // waiters, and of one sleeper on the entry event, are made: a waiter or a sleeper still uses
  // the record, so it stays lent until then.
  static void Release(MonitorRecord* record, bool leaving) noexcept {
    // The holder's bookkeeping is written only when it changes (the next holder finds the entry
    // count it needs, most often 1), so that it is not made dirty at every Exit.
    const int32_t owedOne = record->owedNotifyOne_;
    const bool owedAll = record->owedNotifyAll_;
    if (owedOne != 0 || owedAll) {
      record->owedNotifyOne_ = 0;
      record->owedNotifyAll_ = false;
    }
    record->holder_.store(nullptr, std::memory_order_relaxed);
    // First tried as the holder alone: then no load comes before the swap.
    State state = leaving ? kUserOne | kLocked : kLocked;
    State next;
    bool wakeEntry;
    do {
      next = state - kLocked - (leaving ? kUserOne : 0);
      wakeEntry = (next & kBlockedMask) != 0 && (next & kWakeOwed) == 0;
      if (wakeEntry) next = next - kBlockedOne + kWakeOwed;
    } while (!record->state_.compare_exchange_weak(state, next, std::memory_order_release,
                                                   std::memory_order_relaxed));
    if (next == 0) return;
    if (owedOne > 0 || owedAll) condition::WakeSleepers(record->lock_, owedOne, owedAll);
    if (wakeEntry) condition::SetEntry(record->lock_);
  }

  // Ends a use that never held the lock nor slept (an Enter that met a record lent to another
  // object meanwhile).
  static void Unjoin(MonitorRecord* record) noexcept {
    record->state_.fetch_sub(kUserOne, std::memory_order_release);
  }

  // The record lent to the object in its stripe, or null (then `firstFree` is the first free
  // record of the stripe, or null); runs with the stripe locked. A free record whose last owner
  // was the object is the object's again.
  static MonitorRecord* Find(const Stripe& stripe, const void* object,
                             MonitorRecord** firstFree) noexcept {
    *firstFree = nullptr;
    for (MonitorRecord* record = stripe.head; record != nullptr; record = record->next_) {
      if (record->owner_.load(std::memory_order_relaxed) == object) return record;
      if (*firstFree == nullptr && record->state_.load(std::memory_order_relaxed) == 0) {
        *firstFree = record;
      }
    }
    return nullptr;
  }

  // A claimed record for the object, lent to nobody else and listed in the stripe, or the
  // record another thread has lent the object meanwhile (`lent`: then the claimed one stays free
  // in this stripe). Runs with the stripe locked and returns with it locked. Takes the thread's
  // hint if it is free in this stripe, else the stripe's first free record (`firstFree`), else
  // one got with the stripe unlocked: the hint from its stripe, one made ahead, a free one of
  // another stripe, or a new one.
  static MonitorRecord* LendFree(Stripe& stripe, uint32_t index, const void* object,
                                 MonitorRecord* firstFree, bool* lent) {
    *lent = false;
    TLS::ThreadState* thread = TLS::Existing();
    MonitorRecord* hint = thread != nullptr ? thread->monitorHint : nullptr;
    if (hint != nullptr && hint->stripe_.load(std::memory_order_relaxed) == index) {
      if (Claim(hint)) return hint;
    } else if (hint != nullptr) {
      if (MonitorRecord* taken = TakeHint(hint)) {
        Link(stripe, index, taken);
        return taken;
      }
    }
    while (firstFree != nullptr) {
      if (Claim(firstFree)) return firstFree;
      if (MonitorRecord* found = Find(stripe, object, &firstFree)) {
        *lent = true;
        return found;
      }
    }
    stripe.lock.Unlock();
    if (!gSetUp.load(std::memory_order_acquire)) SetUp();
    MonitorRecord* free = PopAhead();
    if (free != nullptr) {
      free->state_.store(kLending, std::memory_order_relaxed);
    } else {
      free = TakeFreeElsewhere();
    }
    if (free == nullptr) {
      free = NewRecord();
      free->state_.store(kLending, std::memory_order_relaxed);
    }
    // A record taken from this very stripe may still name the object, which another thread may
    // have lent a record meanwhile: the search below must find that one, not this.
    free->owner_.store(nullptr, std::memory_order_relaxed);
    stripe.lock.Lock();
    Link(stripe, index, free);
    if (MonitorRecord* found = Find(stripe, object, &firstFree)) {
      if (found != free) {
        Unclaim(free);
        *lent = true;
        return found;
      }
    }
    return free;
  }

  // Enter with the object's stripe locked, as a thread that meets no record of its own for the
  // object lends one.
  static MonitorRecord* EnterLocked(const void* object, const void* me) {
    // The thread's record is made here if it has none, so that its next Enter of the object
    // finds the record at hand; made before anything is held, and only a hint: a thread that
    // cannot have one enters all the same, by the stripe.
    TLS::ThreadState* thread = nullptr;
    try {
      thread = TLS::Current();
    } catch (...) {
    }
    const uint32_t index = StripeIndex(object);
    Stripe& stripe = gStripes[index];
    stripe.lock.Lock();
    MonitorRecord* firstFree;
    MonitorRecord* record = Find(stripe, object, &firstFree);
    bool lent = record != nullptr;
    if (record == nullptr) record = LendFree(stripe, index, object, firstFree, &lent);
    if (!lent) {
      // Claimed: nobody else can reach it until the state word says it is lent and held.
      record->owner_.store(object, std::memory_order_relaxed);
      Hold(record, me, 1);
      record->state_.store(kUserOne | kLocked, std::memory_order_release);
      stripe.lock.Unlock();
    } else if (record->holder_.load(std::memory_order_relaxed) == me) {
      stripe.lock.Unlock();
      Nest(record);
    } else {
      bool locked = false;
      Join(record, &locked);  // the stripe's lock keeps lenders away
      stripe.lock.Unlock();
      if (locked) {
        Hold(record, me, 1);
      } else {
        Acquire(record, me, 1);
      }
    }
    if (thread != nullptr) thread->monitorHint = record;
    return record;
  }

  static void Nest(MonitorRecord* record) noexcept {
    ++record->entryCount_;
    record->nestedUses_.store(record->nestedUses_.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
  }

  // Lends the object's record (or a free one) and takes its lock. The record the thread used
  // last serves when it is still the object's: joined with one atomic step, then the owner read
  // again, as it cannot change while the thread is a user.
  static MonitorRecord* Enter(const void* object) {
    const void* me = tls::ThreadToken();
    auto* thread = static_cast<TLS::ThreadState*>(tls::Cached());
    MonitorRecord* hint = thread != nullptr ? thread->monitorHint : nullptr;
    if (hint != nullptr && hint->owner_.load(std::memory_order_relaxed) == object) {
      if (hint->holder_.load(std::memory_order_relaxed) == me) {
        Nest(hint);
        return hint;
      }
      bool locked = false;
      if (Join(hint, &locked)) {
        if (hint->owner_.load(std::memory_order_relaxed) == object) {
          if (locked) {
            Hold(hint, me, 1);
          } else {
            Acquire(hint, me, 1);
          }
          return hint;
        }
        if (locked) {
          Release(hint, true);
        } else {
          Unjoin(hint);
        }
      }
    }
    return EnterLocked(object, me);
  }

  static void Exit(MonitorRecord* record) noexcept {
    if (record->entryCount_ > 1) {  // the holder keeps the lock
      --record->entryCount_;
      record->nestedUses_.store(record->nestedUses_.load(std::memory_order_relaxed) - 1,
                                std::memory_order_relaxed);
      return;
    }
    Release(record, true);
  }

  // Takes the lock again after a wait, with the entries it had.
  static void Reacquire(MonitorRecord* record, int32_t entries) {
    Acquire(record, tls::ThreadToken(), entries);
  }

  // At exit: the records made ahead and never used are destroyed. Records in the stripes stay
  // (a thread's hint may name one, and a thread that outlives the exit handlers can still use
  // them); the stripes keep them reachable.
  static void CleanUp() noexcept {
    while (MonitorRecord* record = PopAhead()) DeleteRecord(record);
  }
};

int32_t MonitorRecord::UseCount() const noexcept {
  return Users(state_.load(std::memory_order_acquire)) +
         nestedUses_.load(std::memory_order_relaxed);
}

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
