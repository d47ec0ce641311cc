// The pieces an event loop is made of, each alone: its timer heap, the slot table of admission,
// the record buffers and the worker pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/ncomm/connection_slots.h"
#include "oxcore/ncomm/event_loop.h"
#include "oxcore/ncomm/loop_timers.h"
#include "oxcore/ncomm/record_buffers.h"
#include "oxcore/ncomm/worker_pool.h"

namespace oxcore::ncomm::detail {
namespace {

using std::chrono::milliseconds;

// Random arming, moving and disarming against an ordered set: the heap hands out exactly the
// due timers, earliest first.
TEST(TimerHeapTest, HandsOutDueTimersInDeadlineOrder) {
  std::mt19937 random(7);
  const LoopClock::time_point start{};
  std::vector<LoopTimer> timers(500);
  std::set<std::pair<LoopClock::time_point, LoopTimer*>> model;
  TimerHeap heap;
  for (int32_t step = 0; step < 20000; ++step) {
    LoopTimer* timer = &timers[random() % timers.size()];
    if (random() % 4 == 0) {
      if (timer->Armed()) model.erase({timer->when, timer});
      heap.Disarm(timer);
    } else {
      const auto when = start + milliseconds(random() % 1000);
      if (timer->Armed()) model.erase({timer->when, timer});
      heap.Arm(timer, when);
      model.insert({when, timer});
    }
    ASSERT_EQ(model.size(), heap.Size());
  }
  for (int32_t now = 0; now <= 1000; now += 50) {
    while (LoopTimer* due = heap.TakeExpired(start + milliseconds(now))) {
      ASSERT_FALSE(model.empty());
      ASSERT_EQ(model.begin()->second->when, due->when);
      ASSERT_LE(due->when, start + milliseconds(now));
      ASSERT_FALSE(due->Armed());
      model.erase(model.begin());
    }
    if (!model.empty()) {
      ASSERT_GT(model.begin()->first, start + milliseconds(now));
    }
  }
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(nullptr, heap.Next());
}

// The longest waiting connection (opening or idle) and the oldest record are the heads of their
// lists whatever order phases change in; counts follow every move.
TEST(SlotTableTest, KeepsTheOldestOfEachKindAtHand) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  SlotLink a, b, c, d;
  SlotTable table;
  table.Enter(&a, SlotPhase::kOpening, t0);
  table.Enter(&b, SlotPhase::kOpening, t0 + milliseconds(1));
  table.Enter(&c, SlotPhase::kOpening, t0 + milliseconds(2));
  table.Enter(&d, SlotPhase::kOpening, t0 + milliseconds(3));
  EXPECT_EQ(&a, table.LongestWaiting());
  EXPECT_EQ(4, table.Taken());
  table.Enter(&a, SlotPhase::kIdle, t0 + milliseconds(4));  // a finished its handshake: newest
  EXPECT_EQ(&b, table.LongestWaiting());
  EXPECT_EQ(&c, SlotTable::Younger(&b));
  table.Enter(&b, SlotPhase::kReceiving, t0 + milliseconds(5));
  table.Enter(&c, SlotPhase::kReceiving, t0 + milliseconds(6));
  table.Enter(&d, SlotPhase::kCalling, t0 + milliseconds(7));
  EXPECT_EQ(&a, table.LongestWaiting());
  EXPECT_EQ(&b, table.OldestReceiving());
  EXPECT_EQ(1, table.Count(SlotPhase::kIdle));
  EXPECT_EQ(2, table.Count(SlotPhase::kReceiving));
  EXPECT_EQ(1, table.Count(SlotPhase::kCalling));
  EXPECT_EQ(0, table.Count(SlotPhase::kOpening));
  table.Remove(&b);
  table.Remove(&b);  // a free link stays free
  table.Remove(&a);
  EXPECT_EQ(nullptr, table.LongestWaiting());
  EXPECT_EQ(&c, table.OldestReceiving());
  table.Enter(&d, SlotPhase::kIdle, t0 + milliseconds(8));
  EXPECT_EQ(&d, table.LongestWaiting());
  EXPECT_EQ(2, table.Taken());
  table.Remove(&c);
  table.Remove(&d);
  EXPECT_EQ(0, table.Taken());
  EXPECT_EQ(nullptr, table.OldestReceiving());
}

// Buffers grow with what arrives, shrink when given back, and the pool keeps only a few.
TEST(RecordBufferPoolTest, BuffersFollowWhatArrivesAndGoBack) {
  RecordBufferPool pool;
  RecordBuffer* buffer = pool.Take(100);
  EXPECT_EQ(RecordBufferPool::kBlockBytes, buffer->capacity);
  EXPECT_EQ(0u, buffer->size);
  std::memset(buffer->bytes, 7, 10);
  buffer->size = 10;
  buffer->Reserve(RecordBufferPool::kBlockBytes * 3);
  EXPECT_EQ(RecordBufferPool::kBlockBytes * 4, buffer->capacity);
  EXPECT_EQ(7, buffer->bytes[9]);  // kept across growth
  buffer->Consume(4);
  EXPECT_EQ(6u, buffer->size);
  pool.Give(buffer);
  EXPECT_EQ(0, pool.Out());
  RecordBuffer* again = pool.Take(0);
  EXPECT_EQ(RecordBufferPool::kBlockBytes, again->capacity);
  EXPECT_EQ(0u, again->size);
  std::vector<RecordBuffer*> many;
  for (int32_t i = 0; i < RecordBufferPool::kKept + 10; ++i) many.push_back(pool.Take(0));
  for (RecordBuffer* each : many) pool.Give(each);
  pool.Give(again);
  EXPECT_EQ(RecordBufferPool::kKept, pool.Kept());
  EXPECT_EQ(0, pool.Out());
}

// Under a bound, the first buffer refused room goes on beyond it, so that one record always does;
// the others wait, unread, and retry on the loop's next round once a buffer shrinks, oldest first.
TEST(RecordBufferPoolTest, ACapLetsOneRecordOnAndTheOthersWaitForRoom) {
  struct Waiter final : BufferWaiter {
    std::vector<int>* order = nullptr;
    int name = 0;
    void Retry() noexcept override { order->push_back(name); }
  };
  EventLoop loop;
  BufferShare share;
  share.cap = RecordBufferPool::kBlockBytes * 2;
  RecordBufferPool pool;
  pool.SetShare(&share, &loop);
  share.pools.push_back(&pool);
  std::vector<int> order;
  Waiter a, b, c;
  a.order = b.order = c.order = &order;
  a.name = 1, b.name = 2, c.name = 3;
  RecordBuffer* first = pool.Take(0);
  RecordBuffer* second = pool.Take(0);
  RecordBuffer* third = pool.Take(0);
  const std::size_t big = RecordBufferPool::kBlockBytes * 4;
  ASSERT_TRUE(pool.MayGrow(first, big, &a));  // beyond the cap, but the first refused
  pool.Grow(first, big);
  EXPECT_TRUE(pool.MayGrow(first, big * 2, &a));
  EXPECT_FALSE(pool.MayGrow(second, big, &b));
  EXPECT_FALSE(pool.MayGrow(third, big, &c));
  EXPECT_TRUE(pool.MayGrow(third, RecordBufferPool::kBlockBytes, &c));  // within its block
  loop.RunOnce(0);
  EXPECT_TRUE(order.empty()) << "nothing shrank";
  pool.Give(first);
  EXPECT_TRUE(order.empty()) << "retried from inside Give";
  loop.RunOnce(0);
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_TRUE(pool.MayGrow(second, big, &b));  // the next to go beyond the cap
  EXPECT_FALSE(pool.MayGrow(third, big, &c));
  pool.Forget(&c);  // its record ended while it waited
  pool.Give(second);
  pool.Give(third);
  loop.RunOnce(0);
  EXPECT_EQ(order.size(), 2u);
}

// A task that calls `body` on a worker; `dropped` when the pool stopped before it ran.
struct Task final : WorkerTask {
  std::function<void()> body;
  std::atomic<bool> ran{false};
  std::atomic<bool> dropped{false};
  void Run() noexcept override {
    body();
    ran = true;
  }
  void Drop() noexcept override { dropped = true; }
};

struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return open; });
  }
};

// One worker blocked does not hold up the tasks behind it while another worker is free.
TEST(WorkerPoolTest, ABlockedTaskHoldsUpNoOther) {
  WorkerPool pool(2);
  ASSERT_EQ(2, pool.Workers());
  Gate gate;
  Task blocked;
  blocked.body = [&gate] { gate.Pass(); };
  pool.Submit(&blocked);
  std::vector<Task> others(50);
  std::atomic<int32_t> done{0};
  for (Task& task : others) {
    task.body = [&done] { ++done; };
    pool.Submit(&task);
  }
  for (int32_t wait = 0; wait < 10000 && done < 50; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(50, done.load());
  EXPECT_FALSE(blocked.ran);
  gate.Open();
  pool.Stop();
  EXPECT_TRUE(blocked.ran);
}

// A worker that looks for work after its task takes one task only: the one behind it reaches a
// sleeping worker, even when the first blocks.
TEST(WorkerPoolTest, ATaskBehindOneASpinnerTookStillRuns) {
  WorkerPool pool(3);
  for (int32_t round = 0; round < 20; ++round) {
    Task warm;  // its worker looks for the next task once it is done
    std::atomic<bool> warmed{false};
    warm.body = [&warmed] { warmed = true; };
    pool.Submit(&warm);
    while (!warmed) std::this_thread::yield();
    Gate gate;
    Task blocked;
    blocked.body = [&gate] { gate.Pass(); };
    Task next;
    std::atomic<bool> done{false};
    next.body = [&done] { done = true; };
    pool.Submit(&blocked);
    pool.Submit(&next);
    for (int32_t wait = 0; wait < 10000 && !done; ++wait)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(done.load()) << "round " << round;
    gate.Open();
    if (!done) break;
    for (int32_t wait = 0; wait < 10000 && !blocked.ran; ++wait)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(blocked.ran);
  }
}

// With every worker busy, tasks wait and run in the order they came; Stop drops those still
// waiting and waits for the running one.
TEST(WorkerPoolTest, WaitingTasksRunInOrderAndStopDropsTheRest) {
  WorkerPool pool(1);
  Gate gate;
  std::vector<int32_t> order;  // written by the one worker only
  std::atomic<int32_t> finished{0};
  Task first;
  std::atomic<bool> busy{false};
  first.body = [&gate, &busy] {
    busy = true;
    gate.Pass();
  };
  pool.Submit(&first);
  while (!busy) std::this_thread::yield();
  std::vector<Task> queued(20);
  for (int32_t i = 0; i < 20; ++i) {
    queued[i].body = [&order, &finished, i] {
      order.push_back(i);
      ++finished;
    };
    pool.Submit(&queued[i]);
  }
  EXPECT_EQ(20, pool.Queued());
  gate.Open();
  for (int32_t wait = 0; wait < 10000 && finished < 20; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  pool.Stop();
  std::vector<int32_t> expected(20);
  for (int32_t i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(expected, order);

  WorkerPool stopping(1);
  Gate hold;
  Task running;
  std::atomic<bool> entered{false};
  running.body = [&hold, &entered] {
    entered = true;
    hold.Pass();
  };
  stopping.Submit(&running);
  Task waiting;
  waiting.body = [] {};
  stopping.Submit(&waiting);
  while (!entered) std::this_thread::yield();
  std::thread opener([&hold] {
    std::this_thread::sleep_for(milliseconds(50));
    hold.Open();
  });
  stopping.Stop();
  opener.join();
  EXPECT_TRUE(running.ran);
  EXPECT_TRUE(waiting.dropped);
  EXPECT_FALSE(waiting.ran);
  Task late;
  stopping.Submit(&late);
  EXPECT_TRUE(late.dropped);
}

// Tasks from several threads at once, in bursts with pauses between (so that they reach
// workers busy, looking, and asleep): each runs exactly once, and once all have run no worker
// counts as busy.
TEST(WorkerPoolTest, TasksFromManyThreadsRunOnceEach) {
  WorkerPool pool(4);
  constexpr int32_t kThreads = 4;
  constexpr int32_t kBursts = 40;
  constexpr int32_t kBurst = 25;
  std::vector<Task> tasks(kThreads * kBursts * kBurst);
  std::atomic<int32_t> runs{0};
  for (Task& task : tasks) task.body = [&runs] { ++runs; };
  std::vector<std::thread> submitters;
  for (int32_t t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&pool, &tasks, t] {
      for (int32_t burst = 0; burst < kBursts; ++burst) {
        for (int32_t i = 0; i < kBurst; ++i)
          pool.Submit(&tasks[static_cast<size_t>((t * kBursts + burst) * kBurst + i)]);
        if (burst % 4 == 0) std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  const auto total = static_cast<int32_t>(tasks.size());
  for (int32_t wait = 0; wait < 10000 && runs < total; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(total, runs.load());
  for (int32_t wait = 0; wait < 1000 && pool.Busy() > 0; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(0, pool.Busy());
  EXPECT_EQ(0, pool.Queued());
  pool.Stop();
  for (const Task& task : tasks) EXPECT_FALSE(task.dropped);
}

// Leaders beside the workers: with every permit taken by blocked tasks, a loop's lead still runs
// at once, a handler run by its caller finds no permit, and a task submitted waits its turn.
TEST(WorkerPoolTest, WithEveryPermitTakenALeadStillRunsAndTasksWait) {
  WorkerPool pool(2, 1);
  ASSERT_EQ(2, pool.Workers());
  Gate gate;
  std::atomic<int32_t> entered{0};
  Task blocked[2];
  for (Task& task : blocked) {
    task.body = [&gate, &entered] {
      ++entered;
      gate.Pass();
    };
    pool.Submit(&task);
  }
  for (int32_t wait = 0; wait < 10000 && entered < 2; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(2, entered.load());
  EXPECT_EQ(2, pool.Busy());
  EXPECT_FALSE(pool.TryTakePermit());
  Task waiting;
  waiting.body = [] {};
  pool.Submit(&waiting);
  EXPECT_EQ(1, pool.Queued());
  Task lead;
  std::atomic<bool> led{false};
  lead.body = [&led] { led = true; };
  pool.Lead(&lead);
  for (int32_t wait = 0; wait < 10000 && !led; ++wait) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(led.load()) << "a lead needs no permit";
  EXPECT_FALSE(waiting.ran.load());
  gate.Open();
  for (int32_t wait = 0; wait < 10000 && !waiting.ran; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(waiting.ran.load());
  for (int32_t wait = 0; wait < 1000 && pool.Busy() > 0; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(pool.TryTakePermit());
  pool.ReturnPermit();
  EXPECT_EQ(0, pool.Busy());
  pool.Stop();
}

// The watch looks while handlers run, sleeps when nothing runs, wakes when a handler starts
// again, and hands a loop it takes over to a thread of the pool.
TEST(WorkerPoolTest, TheWatchLooksWhileHandlersRunAndLeadsWhatItTakes) {
  struct Watch final : PoolWatch {
    std::atomic<int32_t> looks{0};
    std::atomic<bool> handler{false};  // a handler runs: keep looking
    std::atomic<bool> take{false};
    Task* lead = nullptr;
    WorkerTask* Look(bool* busy) noexcept override {
      ++looks;
      *busy = handler.load();
      if (take.exchange(false)) return lead;
      return nullptr;
    }
  } watch;
  Task lead;
  std::atomic<bool> led{false};
  lead.body = [&led] { led = true; };
  watch.lead = &lead;
  watch.handler = true;
  WorkerPool pool(2, 1, &watch);
  for (int32_t wait = 0; wait < 10000 && watch.looks < 5; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_LE(5, watch.looks.load()) << "looks while a handler runs";
  watch.handler = false;
  std::this_thread::sleep_for(milliseconds(20));
  const int32_t quiet = watch.looks.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(quiet, watch.looks.load()) << "sleeps while nothing runs";
  watch.take = true;
  watch.handler = true;
  pool.NoteHandler();
  for (int32_t wait = 0; wait < 10000 && !led; ++wait) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(led.load());
  EXPECT_LT(quiet, watch.looks.load());
  // The watch goes on, on another thread, once the one that led returns.
  const int32_t after = watch.looks.load();
  for (int32_t wait = 0; wait < 10000 && watch.looks < after + 5; ++wait)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_LE(after + 5, watch.looks.load());
  pool.Stop();
}

}  // namespace
}  // namespace oxcore::ncomm::detail
