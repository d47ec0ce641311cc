// The monitor table and the monitor operations. A stripe's spin lock guards its list and the
// lending of its records; each record's uses, lock bit and sleepers are one atomic word. The lock
// is never held while a thread sleeps, waits on an event or allocates.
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
  // Records lent to this stripe's objects, and free ones; read without the lock by Enter.
  std::atomic<MonitorRecord*> head{nullptr};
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

// The state word of a record (MonitorRecord::state_).
constexpr uint64_t kLocked = 1;
constexpr uint64_t kSleeper = 2;
constexpr uint64_t kSleeperMask = 0x7FFFFFFEu;
constexpr uint64_t kClaimed = uint64_t{1} << 31;
constexpr uint64_t kUse = uint64_t{1} << 32;
// Records an Enter looks at in its stripe's list before it asks under the stripe's lock (a list
// that records moving between stripes keep changing is not followed for ever).
constexpr int kProbeLimit = 64;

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
    if (record != nullptr) gAheadHead = record->next_.load(std::memory_order_relaxed);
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
          record->next_.store(gAheadHead, std::memory_order_relaxed);
          gAheadHead = record;
        }
      }
      std::atexit(&CleanUp);
      gSetUp.store(true, std::memory_order_release);
      return true;
    }();
    (void)done;
  }

  // Claims a free record for a lender: no Enter joins it until Lend or Unclaim.
  static bool Claim(MonitorRecord* record) noexcept {
    uint64_t expected = 0;
    return record->state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
  }

  // Gives a claimed record back, free and serving no object.
  static void Unclaim(MonitorRecord* record) noexcept {
    record->owner_.store(nullptr, std::memory_order_relaxed);
    record->state_.store(0, std::memory_order_release);
  }

  // Lends a claimed record to `object`, joined once and locked by the lender.
  static void Lend(MonitorRecord* record, const void* object) noexcept {
    record->owner_.store(object, std::memory_order_relaxed);
    record->state_.store(kUse | kLocked, std::memory_order_release);
  }

  // Runs with the stripe locked; the record is claimed.
  static void Link(Stripe& stripe, uint32_t index, MonitorRecord* record) noexcept {
    record->stripe_.store(index, std::memory_order_relaxed);
    record->next_.store(stripe.head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    stripe.head.store(record, std::memory_order_release);
  }

  // Runs with the stripe locked; the record is claimed. An Enter reading the list meanwhile ends
  // its walk at the record, or goes on into the record's new stripe; either way it asks again
  // under the lock.
  static void Unlink(Stripe& stripe, MonitorRecord* record) noexcept {
    std::atomic<MonitorRecord*>* link = &stripe.head;
    while (link->load(std::memory_order_relaxed) != record) {
      link = &link->load(std::memory_order_relaxed)->next_;
    }
    link->store(record->next_.load(std::memory_order_relaxed), std::memory_order_release);
    record->next_.store(nullptr, std::memory_order_release);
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
      for (MonitorRecord* record = stripe.head.load(std::memory_order_relaxed); record != nullptr;
           record = record->next_.load(std::memory_order_relaxed)) {
        if (Claim(record)) {
          Unlink(stripe, record);
          return record;
        }
      }
    }
    return nullptr;
  }

  // Joins the record as one more use if it is the object's: the lock is taken too when it is
  // free. False (nothing changed) when the record is being lent, or serves another object.
  // Returns with `held` saying whether the lock was taken.
  static bool Join(MonitorRecord* record, const void* object, bool& held) noexcept {
    uint64_t state = record->state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((state & kClaimed) != 0) return false;
      held = (state & kLocked) == 0;
      if (record->state_.compare_exchange_weak(state, state + kUse + (held ? kLocked : 0),
                                               std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        break;
      }
    }
    // The owner changes only while the record is free and claimed: the record joined was the
    // object's unless it was lent to another meanwhile.
    if (record->owner_.load(std::memory_order_relaxed) == object) return true;
    if (held) {
      Release(record, true);
    } else {
      Leave(record);
    }
    return false;
  }

  // The object's record among the first records of its stripe, joined (see Join); null when none
  // was found there that could be joined without the stripe's lock.
  static MonitorRecord* Probe(const Stripe& stripe, const void* object, bool& held) noexcept {
    MonitorRecord* record = stripe.head.load(std::memory_order_acquire);
    for (int i = 0; record != nullptr && i < kProbeLimit; ++i) {
      if (record->owner_.load(std::memory_order_relaxed) == object) {
        return Join(record, object, held) ? record : nullptr;
      }
      record = record->next_.load(std::memory_order_acquire);
    }
    return nullptr;
  }

  // Takes the lock of a record joined while another thread held it, with `entries` entries. The
  // thread sleeps at once: it is counted as a sleeper in the same atomic step that finds the lock
  // held, so a leaving holder sees it and sets the entry event (one wake-up at a time, so that
  // the monitor keeps running on the threads awake instead of handing over at every Exit).
  static void AcquireHeld(MonitorRecord* record, const void* me, int32_t entries) {
    uint64_t state = record->state_.load(std::memory_order_relaxed);
    bool sleeper = false;  // counted among the sleepers
    for (;;) {
      if ((state & kLocked) == 0) {
        if (record->state_.compare_exchange_weak(state, (state | kLocked) - (sleeper ? kSleeper : 0),
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
          break;
        }
        continue;
      }
      if (!sleeper) {
        if (!record->state_.compare_exchange_weak(state, state + kSleeper,
                                                  std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
          continue;
        }
        sleeper = true;
      }
      condition::WaitEntry(record->lock_);
      // Cleared before the state is read again: a holder that leaves after that read sees the
      // flag clear and sets the event (the flag and the state are ordered in one total order).
      record->entryWakeOwed_.store(false, std::memory_order_seq_cst);
      state = record->state_.load(std::memory_order_seq_cst);
    }
    record->holder_.store(me, std::memory_order_relaxed);
    record->entryCount_ = entries;
  }

  // Takes the record's lock for `me` with `entries` entries (the thread has joined the record).
  static void Acquire(MonitorRecord* record, const void* me, int32_t entries) {
    uint64_t state = record->state_.load(std::memory_order_relaxed);
    while ((state & kLocked) == 0) {
      if (record->state_.compare_exchange_weak(state, state | kLocked, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        record->holder_.store(me, std::memory_order_relaxed);
        record->entryCount_ = entries;
        return;
      }
    }
    AcquireHeld(record, me, entries);
  }

  // Sets the entry event once for the sleepers of `state` (none: nothing happens).
  static void WakeEntry(MonitorRecord* record, uint64_t state) noexcept {
    if ((state & kSleeperMask) != 0 &&
        !record->entryWakeOwed_.exchange(true, std::memory_order_seq_cst)) {
      condition::SetEntry(record->lock_);
    }
  }

  // The record's last use by this thread ends: it becomes the thread's hint when that was the
  // last use of all.
  static void Freed(MonitorRecord* record) noexcept {
    // (Only a thread whose record is at hand keeps a hint: this is no place for a slow lookup.)
    auto* state = static_cast<TLS::ThreadState*>(tls::Cached());
    if (state != nullptr && state->monitorHint != record) state->monitorHint = record;
  }

  // Ends one use of a record whose lock the thread does not hold.
  static void Leave(MonitorRecord* record) noexcept {
    if (record->state_.fetch_sub(kUse, std::memory_order_acq_rel) == kUse) Freed(record);
  }

  // Leaves the record's lock completely; `leaving` also ends one use (Exit). The record stays in
  // its stripe when its last use ends, and becomes the thread's hint. Owed wake-ups of waiters
  // are made after the lock is left but before the use ends (a waiter still uses the record, so
  // it stays lent until then); a sleeper on the entry event holds a use too, so once a use has
  // ended, setting its event can at worst wake a thread that tries again.
  static void Release(MonitorRecord* record, bool leaving) noexcept {
    const int32_t owedOne = record->owedNotifyOne_;
    const bool owedAll = record->owedNotifyAll_;
    record->owedNotifyOne_ = 0;
    record->owedNotifyAll_ = false;
    record->entryCount_ = 0;
    record->holder_.store(nullptr, std::memory_order_relaxed);
    if (leaving && owedOne == 0 && !owedAll) {
      const uint64_t state = record->state_.fetch_sub(kUse + kLocked, std::memory_order_seq_cst);
      if (state == kUse + kLocked) {
        Freed(record);
      } else {
        WakeEntry(record, state);
      }
      return;
    }
    const uint64_t state = record->state_.fetch_sub(kLocked, std::memory_order_seq_cst);
    if (owedOne > 0 || owedAll) condition::WakeSleepers(record->lock_, owedOne, owedAll);
    WakeEntry(record, state);
    if (leaving) Leave(record);
  }

  // Runs with the stripe locked and no record of the object joined; returns with it unlocked and
  // the record joined (`held`: with its lock taken). Lends the object the thread's hint if it is
  // free in this stripe, else the stripe's first free record, else one got with the stripe
  // unlocked: the hint from its stripe, one made ahead, a free one of another stripe, or a new
  // one. Another thread may have lent the object a record meanwhile; the record got stays free in
  // this stripe then.
  static MonitorRecord* LendFree(Stripe& stripe, uint32_t index, const void* object, bool& held) {
    TLS::ThreadState* state = TLS::Existing();
    MonitorRecord* hint = state != nullptr ? state->monitorHint : nullptr;
    MonitorRecord* free = nullptr;
    if (hint != nullptr && hint->stripe_.load(std::memory_order_relaxed) == index) {
      if (Claim(hint)) free = hint;
    } else if (hint != nullptr) {
      free = TakeHint(hint);
      if (free != nullptr) Link(stripe, index, free);
    }
    if (free == nullptr) free = ClaimFirstFree(stripe);
    if (free == nullptr) {
      stripe.lock.Unlock();
      if (!gSetUp.load(std::memory_order_acquire)) SetUp();
      free = PopAhead();
      if (free == nullptr) free = TakeFreeElsewhere();
      if (free == nullptr) free = NewRecord();
      free->state_.store(kClaimed, std::memory_order_relaxed);  // in no list: nobody joins it
      stripe.lock.Lock();
      Link(stripe, index, free);
      if (MonitorRecord* lent = Find(stripe, object, held)) {
        Unclaim(free);
        stripe.lock.Unlock();
        return lent;
      }
    }
    Lend(free, object);
    stripe.lock.Unlock();
    held = true;
    return free;
  }

  // Claims the first free record of the stripe, or null; runs with the stripe locked.
  static MonitorRecord* ClaimFirstFree(const Stripe& stripe) noexcept {
    for (MonitorRecord* record = stripe.head.load(std::memory_order_relaxed); record != nullptr;
         record = record->next_.load(std::memory_order_relaxed)) {
      if (Claim(record)) return record;
    }
    return nullptr;
  }

  // The record of the object in its stripe, joined (see Join), or null; runs with the stripe
  // locked, so that no record of the stripe is being lent. A free record whose last owner was the
  // object is the object's again.
  static MonitorRecord* Find(const Stripe& stripe, const void* object, bool& held) noexcept {
    for (MonitorRecord* record = stripe.head.load(std::memory_order_relaxed); record != nullptr;
         record = record->next_.load(std::memory_order_relaxed)) {
      if (record->owner_.load(std::memory_order_relaxed) == object && Join(record, object, held)) {
        return record;
      }
    }
    return nullptr;
  }

  // Joins the object's record (or lends it a free one) and takes its lock.
  static MonitorRecord* Enter(const void* object) {
    const void* me = tls::ThreadToken();
    const uint32_t index = StripeIndex(object);
    Stripe& stripe = gStripes[index];
    bool held = false;
    // The record this thread gave back last is most often the one it enters next.
    auto* state = static_cast<TLS::ThreadState*>(tls::Cached());
    MonitorRecord* hint = state != nullptr ? state->monitorHint : nullptr;
    MonitorRecord* record = nullptr;
    if (hint != nullptr && hint->owner_.load(std::memory_order_relaxed) == object &&
        Join(hint, object, held)) {
      record = hint;
    } else {
      record = Probe(stripe, object, held);
    }
    if (record == nullptr) {
      stripe.lock.Lock();
      record = Find(stripe, object, held);
      if (record == nullptr) {
        record = LendFree(stripe, index, object, held);
      } else {
        stripe.lock.Unlock();
      }
    }
    if (held) {
      record->holder_.store(me, std::memory_order_relaxed);
      record->entryCount_ = 1;
    } else if (record->holder_.load(std::memory_order_relaxed) == me) {
      ++record->entryCount_;
    } else {
      AcquireHeld(record, me, 1);
    }
    return record;
  }

  static void Exit(MonitorRecord* record) noexcept {
    if (record->entryCount_ > 1) {  // the holder keeps the lock, and a use of the others
      --record->entryCount_;
      record->state_.fetch_sub(kUse, std::memory_order_release);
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
