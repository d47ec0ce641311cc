// Monitors: any object can serve as a re-entrant lock with a condition.
//
// Objects carry no lock of their own. A process-wide table lends a MonitorRecord to an object
// while at least one thread uses the object's monitor (entered, blocked on entry, or waiting);
// every user of one object meets the same record. Records are reused, never freed while the
// process runs, and five are made ahead of the first use.
//
// The table is striped by the object's address: each stripe has a short spin lock of its own and
// lists its records; the stripe's lock guards only lending (which object a record serves). The
// lock proper, the record's users and its sleepers share one atomic state word, so an Enter that
// finds the object at its thread's last record, and every Exit, take no spin lock and make one
// atomic step each; a free lock is taken by whichever thread comes, and a leaving holder wakes a
// sleeper on the entry event only when one sleeps and none is already woken. A record given back
// stays free in its stripe, ready for the same object or another of the stripe; a thread's next
// new monitor takes the record it used last, if free, else a free one of its stripe, one of the five made
// ahead, or one free in another stripe, and a new record is made only when no record is free.
//
// Enter, WaitFor, Notify and NotifyAll never throw: a failure inside them (no memory for a record,
// a failed wait) ends the process through FatalError. Exit raises nothing.
//
//   {
//     thread::OXSynchronized sync(service);
//     while (!ready) sync.WaitFor(1.0);   // re-test the condition after every wake
//   }
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace oxcore::thread {

// The backend's lock and its two events (condition_lock_win32.cpp / condition_lock_posix.cpp).
class ConditionLock;

// One lock record of the monitor table, on 128-byte blocks of its own: records of different
// objects must not share a cache line, nor a pair that the processor fetches together. The owner,
// the list link and the stripe change under the lock of the record's stripe while the record is
// being lent; the state word atomically; the holder's bookkeeping and the waiter count with the
// monitor held. The accessors are for inspection and tests.
class alignas(128) MonitorRecord {
 public:
  // The record's state word: the lock bit, the entry wake-up owed, the lending bit, and two
  // counts: threads asleep (or going to sleep) on the entry event, and threads using the record
  // (the holder, those blocked on the lock and those waiting). A count has 30 bits on a 64-bit
  // system and 14 on a 32-bit one, where the address space holds fewer threads with their stacks.
  using State = uintptr_t;

  // The object whose monitor this record is; null when the record is free.
  const void* Owner() const noexcept {
    return UseCount() > 0 ? owner_.load(std::memory_order_acquire) : nullptr;
  }
  // Entries not yet left: nested entries, threads blocked on the lock and threads waiting.
  int32_t UseCount() const noexcept;
  // How many times the holder holds the lock (read it only while holding the monitor).
  int32_t EntryCount() const noexcept { return entryCount_; }
  // Threads currently inside WaitFor on this record (read it only while holding the monitor).
  int32_t WaiterCount() const noexcept { return waiterCount_; }

 private:
  friend class IOXMonitor;
  friend class OXSynchronized;
  friend struct MonitorTableAccess;

  // The state word and the holder on a cache line of their own: threads contending for the lock
  // swap the one and read the other, and must not take from the holder the line of its
  // bookkeeping, nor the owner that they read.
  alignas(64) std::atomic<State> state_{0};
  // The thread holding the lock (its thread token), null when nobody does; a thread finds its
  // own token here only while it holds the lock.
  std::atomic<const void*> holder_{nullptr};
  // Read-mostly: the lending fields.
  alignas(64)
      MonitorRecord* next_ = nullptr;  // the stripe's list, or the list of the five made ahead
  // The object lent to, kept while the record is free (the next Enter of that object finds it).
  std::atomic<const void*> owner_{nullptr};
  std::atomic<uint32_t> stripe_{~0u};  // the stripe listing the record; all bits: none yet
  ConditionLock* lock_ = nullptr;      // owned
  // The holder's bookkeeping.
  // Entries beyond each thread's first (nested ones, and those a waiter will restore); changed
  // only by the holder.
  alignas(64) std::atomic<int32_t> nestedUses_{0};
  int32_t entryCount_ = 0;
  int32_t waiterCount_ = 0;
  // NotifyAll calls made while threads waited, and the waiters of the last one that have not yet
  // taken the monitor back: the notify-all event is reset when the last of those has. A thread
  // that begins waiting meanwhile is not woken by the broadcast.
  uint32_t broadcasts_ = 0;
  int32_t broadcastWaiters_ = 0;
  // Wake-ups of WaitFor sleepers that the holder's notifications owe; made once it has left.
  int32_t owedNotifyOne_ = 0;
  bool owedNotifyAll_ = false;
};

class IOXMonitor {
 public:
  // Lends the object's record (or a free or new one) and takes its lock, blocking while another
  // thread holds it. Re-entrant. A null object gives null and takes no lock.
  static MonitorRecord* Enter(const void* object) noexcept;
  // The inverse of Enter; null is ignored. Once the last user has left, the record is free.
  static void Exit(MonitorRecord* record) noexcept;
};

// Holds the monitor of an object for the lifetime of the scope. A scope made for a null object
// holds no record; its WaitFor, Notify and NotifyAll do nothing (WaitFor returns false at once).
class OXSynchronized {
 public:
  explicit OXSynchronized(const void* object) noexcept : record_(IOXMonitor::Enter(object)) {}
  ~OXSynchronized() { IOXMonitor::Exit(record_); }
  OXSynchronized(const OXSynchronized&) = delete;
  OXSynchronized& operator=(const OXSynchronized&) = delete;

  // Releases every entry of this thread, waits for a notification at most `seconds` (above
  // 2147483.647 s without limit; 0, negative or NaN only checks for a pending notification), then
  // restores the entries. True when woken by a notification, false when the time ran out.
  bool WaitFor(double seconds) noexcept;
  // Wakes one waiting thread; with nobody waiting, nothing happens.
  void Notify() noexcept;
  // Wakes every waiting thread; with nobody waiting, nothing happens.
  void NotifyAll() noexcept;

  // The record held (borrowed), null for a null object.
  MonitorRecord* Record() const noexcept { return record_; }

 private:
  MonitorRecord* record_;
};

// Sets the table up (five records) and registers its at-exit clean-up. Start-up code calls it
// before main; Enter sets the table up itself when it was not called.
void PrepareMonitorTable() noexcept;

// The number of records in the table, lent or free (for inspection and tests).
std::size_t MonitorTableSize() noexcept;

}  // namespace oxcore::thread
