// Monitors: any object can serve as a re-entrant lock with a condition.
//
// Objects carry no lock of their own. A process-wide table lends a MonitorRecord to an object
// while at least one thread uses the object's monitor (entered, blocked on entry, or waiting);
// every user of one object meets the same record. Records are reused, never freed while the
// process runs, and five are made ahead of the first use.
//
// Enter, WaitFor, Notify and NotifyAll never throw: a failure inside them (no memory for a record,
// a failed wait) ends the process through FatalError. Exit raises nothing.
//
//   {
//     thread::OXSynchronized sync(service);
//     while (!ready) sync.WaitFor(1.0);   // re-test the condition after every wake
//   }
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxcore::thread {

// The backend's lock and its two events (condition_lock_win32.cpp / condition_lock_posix.cpp).
class ConditionLock;

// One lock record of the monitor table. Its fields change only under the table's spin lock
// (owner, use count) or with the record's lock held (entry and waiter counts); the accessors are
// for inspection and tests.
class MonitorRecord {
 public:
  // The object whose monitor this record is; null when the record is free (read under the
  // table's lock).
  const void* Owner() const noexcept;
  // Entries not yet left: nested entries, threads blocked on the lock and threads waiting (read
  // under the table's lock).
  int32_t UseCount() const noexcept;
  // How many times the holder holds the lock (read it only while holding the monitor).
  int32_t EntryCount() const noexcept { return entryCount_; }
  // Threads currently inside WaitFor on this record (read it only while holding the monitor).
  int32_t WaiterCount() const noexcept { return waiterCount_; }

 private:
  friend class IOXMonitor;
  friend class OXSynchronized;
  friend struct MonitorTableAccess;

  MonitorRecord* next_ = nullptr;
  const void* owner_ = nullptr;
  int32_t useCount_ = 0;
  ConditionLock* lock_ = nullptr;  // owned
  int32_t entryCount_ = 0;
  int32_t waiterCount_ = 0;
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

// The number of records in the table (for inspection and tests).
std::size_t MonitorTableSize() noexcept;

}  // namespace oxcore::thread
