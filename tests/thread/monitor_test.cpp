// Monitors: mutual exclusion, re-entrant waits, notifications and the lending of records.
#include "oxcore/thread/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "tests/support/thread_state.h"

namespace oxcore::thread {
namespace {

using std::chrono::milliseconds;

// Waits (without a limit of its own; ctest bounds the test) until `done` holds.
template <class Condition>
void WaitUntil(Condition done) {
  while (!done()) std::this_thread::sleep_for(milliseconds(1));
}

// The waiter count of the object's record, read while holding its monitor.
int32_t WaitersOf(const void* object) {
  OXSynchronized sync(object);
  return sync.Record()->WaiterCount();
}

// Helper threads autorelease nothing, so they open no pool of their own (a thread's pool record
// outlives the thread).
class MonitorTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(MonitorTest, SecondThreadBlocksUntilTheFirstLeaves) {
  int object = 0;
  std::atomic<bool> entered{false};
  MonitorRecord* seen = nullptr;
  MonitorRecord* record = IOXMonitor::Enter(&object);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Owner(), &object);
  EXPECT_EQ(record->EntryCount(), 1);

  std::atomic<int64_t> otherThread{0};
  std::thread other([&] {
    otherThread = rttest::CurrentThreadToken();
    MonitorRecord* mine = IOXMonitor::Enter(&object);
    seen = mine;
    entered = true;
    IOXMonitor::Exit(mine);
  });
  // The other thread has been lent the record (its use counts) and sleeps on its lock.
  WaitUntil([&] {
    return record->UseCount() == 2 && otherThread.load() != 0 &&
           rttest::ThreadSleeps(otherThread.load());
  });
  EXPECT_FALSE(entered.load());
  IOXMonitor::Exit(record);
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(seen, record);
  EXPECT_EQ(record->UseCount(), 0);
  EXPECT_EQ(record->Owner(), nullptr);
}

TEST_F(MonitorTest, NestedEntriesShareTheRecordAndCount) {
  int object = 0;
  OXSynchronized outer(&object);
  {
    OXSynchronized middle(&object);
    OXSynchronized inner(&object);
    EXPECT_EQ(middle.Record(), outer.Record());
    EXPECT_EQ(inner.Record(), outer.Record());
    EXPECT_EQ(outer.Record()->EntryCount(), 3);
    EXPECT_EQ(outer.Record()->UseCount(), 3);
  }
  EXPECT_EQ(outer.Record()->EntryCount(), 1);
  EXPECT_EQ(outer.Record()->UseCount(), 1);
  EXPECT_EQ(outer.Record()->Owner(), &object);
}

TEST_F(MonitorTest, WaitReleasesEveryEntryAndRestoresThem) {
  int object = 0;
  int value = 0;  // guarded by the monitor
  int32_t entriesSeenByOther = -1;
  OXSynchronized first(&object);
  OXSynchronized second(&object);
  OXSynchronized third(&object);
  std::thread other([&] {
    // Gets in only while the main thread waits.
    OXSynchronized sync(&object);
    entriesSeenByOther = sync.Record()->EntryCount();
    value = 42;
    sync.Notify();
  });
  bool woken = false;
  while (value == 0) woken = third.WaitFor(30.0);
  other.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(entriesSeenByOther, 1);
  EXPECT_EQ(third.Record()->EntryCount(), 3);
  EXPECT_EQ(third.Record()->WaiterCount(), 0);
  EXPECT_EQ(third.Record()->UseCount(), 3);
}

TEST_F(MonitorTest, NotifyWakesExactlyOneWaiter) {
  int object = 0;
  std::atomic<int> woken{0};
  std::atomic<int> notified{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      OXSynchronized sync(&object);
      if (sync.WaitFor(30.0)) ++notified;
      ++woken;
    });
  }
  WaitUntil([&] { return WaitersOf(&object) == 2; });
  {
    OXSynchronized sync(&object);
    sync.Notify();
  }
  WaitUntil([&] { return woken.load() == 1; });
  {
    // The other waiter still waits, and no notification is left for it: a wait of this thread
    // that only checks finds none.
    OXSynchronized sync(&object);
    EXPECT_EQ(sync.Record()->WaiterCount(), 1);
    EXPECT_FALSE(sync.WaitFor(0.0));
    EXPECT_EQ(woken.load(), 1);
  }
  {
    OXSynchronized sync(&object);
    sync.Notify();
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(notified.load(), 2);
}

TEST_F(MonitorTest, NotifyAllWakesEveryWaiterThenResets) {
  int object = 0;
  std::atomic<int> notified{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      OXSynchronized sync(&object);
      if (sync.WaitFor(30.0)) ++notified;
    });
  }
  WaitUntil([&] { return WaitersOf(&object) == 3; });
  {
    OXSynchronized sync(&object);
    sync.NotifyAll();
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(notified.load(), 3);
  // The last of the three ended the broadcast: a new wait waits again.
  OXSynchronized sync(&object);
  EXPECT_EQ(sync.Record()->WaiterCount(), 0);
  EXPECT_FALSE(sync.WaitFor(0.05));
}

// A timed wait without a notification lasts its (whole milliseconds of) time.
TEST_F(MonitorTest, TimedWaitWithoutNotificationLastsItsTime) {
  int object = 0;
  OXSynchronized sync(&object);
  for (const double seconds : {0.001, 0.02}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sync.WaitFor(seconds));
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited.count(), seconds) << seconds;
  }
}

// A thread woken by a broadcast that waits again at once sleeps until the next notification,
// while the other thread the broadcast woke has not taken the monitor back, and after.
TEST_F(MonitorTest, BroadcastEndsThoughItsWaitersWaitAgain) {
  int object = 0;
  std::atomic<bool> firstWoken{false};
  std::atomic<int> secondWaits{0};
  std::atomic<int> wokenWithoutNotification{0};
  bool released = false;
  std::thread slow([&] {
    OXSynchronized sync(&object);
    while (!released) sync.WaitFor(30.0);
  });
  std::thread quick([&] {
    OXSynchronized sync(&object);
    sync.WaitFor(30.0);
    firstWoken = true;
    // Nothing is notified from here on until `released`.
    while (!released) {
      ++secondWaits;
      if (sync.WaitFor(0.05) && !released) ++wokenWithoutNotification;
    }
  });
  WaitUntil([&] { return WaitersOf(&object) == 2; });
  {
    OXSynchronized sync(&object);
    sync.NotifyAll();
  }
  WaitUntil([&] { return firstWoken.load(); });
  std::this_thread::sleep_for(milliseconds(200));
  {
    OXSynchronized sync(&object);
    released = true;
    sync.NotifyAll();
  }
  slow.join();
  quick.join();
  EXPECT_LE(secondWaits.load(), 6);
  EXPECT_EQ(wokenWithoutNotification.load(), 0);
}

TEST_F(MonitorTest, NotificationInsideNestedEntriesReachesTheWaiter) {
  // A notification may reach its waiter only when the notifier leaves the monitor: one made
  // while holding it several times must still arrive once the last entry is left.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "NotifyAll" : "Notify");
    int object = 0;
    bool notified = false;
    std::chrono::steady_clock::time_point woken;
    std::thread waiter([&] {
      OXSynchronized sync(&object);
      notified = sync.WaitFor(30.0);
      woken = std::chrono::steady_clock::now();
    });
    WaitUntil([&] { return WaitersOf(&object) == 1; });
    {
      OXSynchronized outer(&object);
      {
        OXSynchronized middle(&object);
        OXSynchronized inner(&object);
        if (all) {
          inner.NotifyAll();
        } else {
          inner.Notify();
        }
      }
      EXPECT_EQ(outer.Record()->EntryCount(), 1);
    }
    const auto left = std::chrono::steady_clock::now();
    waiter.join();
    EXPECT_TRUE(notified);
    // Woken by the notification, not by the end of its wait (which also finds it set).
    EXPECT_LT(woken - left, std::chrono::seconds(10));
  }
}

TEST_F(MonitorTest, EachNotifyReleasesOneMoreWaiter) {
  // Two notifications before either waiter has run again release both, from one holder or two
  // (a pool handing back two connections at once must not leave one waiter asleep beside an idle
  // connection).
  for (const bool oneHolder : {true, false}) {
    SCOPED_TRACE(oneHolder ? "one holder" : "two holders");
    int object = 0;
    std::atomic<int> notified{0};
    std::atomic<int64_t> tokens[2] = {{0}, {0}};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&, i] {
        tokens[i] = rttest::CurrentThreadToken();
        OXSynchronized sync(&object);
        if (sync.WaitFor(30.0)) ++notified;
      });
    }
    // Both asleep in their waits: seen twice, a poll apart, so neither is only passing by.
    const auto asleep = [&] {
      return WaitersOf(&object) == 2 && tokens[0].load() != 0 && tokens[1].load() != 0 &&
             rttest::ThreadSleeps(tokens[0].load()) && rttest::ThreadSleeps(tokens[1].load());
    };
    WaitUntil([&] {
      if (!asleep()) return false;
      std::this_thread::sleep_for(milliseconds(1));
      return asleep();
    });
    const auto notifying = std::chrono::steady_clock::now();
    if (oneHolder) {
      OXSynchronized sync(&object);
      sync.Notify();
      sync.Notify();
    } else {
      for (int i = 0; i < 2; ++i) {
        OXSynchronized sync(&object);
        sync.Notify();
      }
    }
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(notified.load(), 2);
    // Released by the notifications, not by the ends of their waits.
    EXPECT_LT(std::chrono::steady_clock::now() - notifying, std::chrono::seconds(10));
  }
}

TEST_F(MonitorTest, NotificationWithoutWaiterIsLost) {
  int object = 0;
  OXSynchronized sync(&object);
  sync.Notify();
  EXPECT_FALSE(sync.WaitFor(0.05));
  sync.NotifyAll();
  EXPECT_FALSE(sync.WaitFor(0.05));
  // Zero and negative times only check.
  EXPECT_FALSE(sync.WaitFor(0.0));
  EXPECT_FALSE(sync.WaitFor(-1.0));
  EXPECT_EQ(sync.Record()->EntryCount(), 1);
  EXPECT_EQ(sync.Record()->WaiterCount(), 0);
}

TEST_F(MonitorTest, NullObjectTakesNoLock) {
  EXPECT_EQ(IOXMonitor::Enter(nullptr), nullptr);
  IOXMonitor::Exit(nullptr);
  OXSynchronized sync(nullptr);
  EXPECT_EQ(sync.Record(), nullptr);
  sync.Notify();
  sync.NotifyAll();
  EXPECT_FALSE(sync.WaitFor(1e12));  // returns at once; a wait would end the test by its timeout
}

TEST_F(MonitorTest, FreeRecordServesAnotherObject) {
  int first = 0;
  int second = 0;
  MonitorRecord* record = IOXMonitor::Enter(&first);
  IOXMonitor::Exit(record);
  EXPECT_EQ(record->Owner(), nullptr);
  EXPECT_EQ(record->UseCount(), 0);
  MonitorRecord* again = IOXMonitor::Enter(&second);
  EXPECT_EQ(again, record);
  EXPECT_EQ(again->Owner(), &second);
  IOXMonitor::Exit(again);
}

TEST_F(MonitorTest, TableGrowsToTheMonitorsInUseAndKeepsItsRecords) {
  EXPECT_GE(MonitorTableSize(), 5u);
  constexpr int kObjects = 12;
  int objects[kObjects] = {};
  MonitorRecord* records[kObjects];
  for (int i = 0; i < kObjects; ++i) records[i] = IOXMonitor::Enter(&objects[i]);
  for (int i = 0; i < kObjects; ++i) {
    for (int j = 0; j < i; ++j) ASSERT_NE(records[i], records[j]) << i << " and " << j;
  }
  const std::size_t grown = MonitorTableSize();
  EXPECT_GE(grown, static_cast<std::size_t>(kObjects));
  for (int i = kObjects - 1; i >= 0; --i) IOXMonitor::Exit(records[i]);
  EXPECT_EQ(MonitorTableSize(), grown);
}

// Many threads on one object, each entering (sometimes nested) and leaving in a tight loop: only
// one is ever inside, and every increment made inside survives.
TEST_F(MonitorTest, ThreadsOnOneObjectExcludeEachOther) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  int object = 0;
  int64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        OXSynchronized sync(&object);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if ((i + t) % 7 == 0) {
          OXSynchronized again(&object);
          ++counter;
        } else {
          ++counter;
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  OXSynchronized sync(&object);
  EXPECT_EQ(sync.Record()->UseCount(), 1);
  EXPECT_EQ(sync.Record()->EntryCount(), 1);
}

// Threads moving among a few objects, so that records are given back and lent to other objects
// all the time while threads still name them as their last record: each object's monitor admits
// one thread at a time, and every increment made inside survives.
TEST_F(MonitorTest, ThreadsMovingAmongObjectsExcludeEachOther) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 12;
  constexpr int kRounds = 50000;
  struct alignas(64) Guarded {
    std::atomic<int> inside{0};
    int64_t counter = 0;  // guarded by the monitor of this element
  };
  Guarded objects[kObjects];
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Guarded& object = objects[(i * 7 + t * 5 + i / 3) % kObjects];
        OXSynchronized sync(&object);
        if (object.inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if ((i + t) % 5 == 0) {
          OXSynchronized again(&object);
          ++object.counter;
        } else {
          ++object.counter;
        }
        object.inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  int64_t total = 0;
  for (Guarded& object : objects) {
    total += object.counter;
    OXSynchronized sync(&object);
    EXPECT_EQ(sync.Record()->Owner(), &object);
    EXPECT_EQ(sync.Record()->UseCount(), 1);
  }
  EXPECT_EQ(total, int64_t{kThreads} * kRounds);
}

// Monitors of many objects used one after the other, and from several threads, reuse the free
// records, wherever the objects' addresses lead: no record is made while one is free.
TEST_F(MonitorTest, ObjectsUsedInTurnMakeNoNewRecords) {
  constexpr int kObjects = 4096;
  std::vector<char> objects(kObjects);
  for (int i = 0; i < 8; ++i) IOXMonitor::Exit(IOXMonitor::Enter(&objects[i]));
  const std::size_t before = MonitorTableSize();
  for (char& object : objects) {
    MonitorRecord* record = IOXMonitor::Enter(&object);
    EXPECT_EQ(record->Owner(), &object);
    IOXMonitor::Exit(record);
  }
  EXPECT_EQ(MonitorTableSize(), before);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&objects, t] {
      for (int i = t; i < kObjects; i += 4) IOXMonitor::Exit(IOXMonitor::Enter(&objects[i]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(MonitorTableSize(), before + 4);
}

}  // namespace
}  // namespace oxcore::thread
