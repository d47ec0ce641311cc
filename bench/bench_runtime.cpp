// The object runtime: counting, autorelease pools and monitors.
#include <atomic>
#include <cstdint>

#include "bench/loop.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/object.h"
#include "oxcore/data/list.h"
#include "oxcore/data/string.h"
#include "oxcore/thread/monitor.h"

namespace {

using namespace oxcore;

OXBENCH(RetainReleaseCounted, "Object/Retain+Release counted", 2000000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  oxbench::DoNotOptimize(target);
  loop.ExpectAllocsPerOp(0);
  loop.Run([target] {
    Retain(target);
    Release(target);
  });
}

// The machine's own cost of the two locked instructions that counting is built on, for scale.
OXBENCH(AtomicBaseline, "Object/baseline: atomic add+sub (no object)", 2000000) {
  static std::atomic<int32_t> count{1};
  loop.ExpectAllocsPerOp(0);
  loop.SetNote("hardware floor of Retain+Release");
  loop.Run([] {
    count.fetch_add(1, std::memory_order_relaxed);
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) oxbench::ClobberMemory();
  });
}

OXBENCH(RetainReleaseImmortal, "Object/Retain+Release immortal", 20000000) {
  IOXType* target = data::Literal("immortal");
  oxbench::DoNotOptimize(target);
  loop.ExpectAllocsPerOp(0);
  loop.SetNote("no-ops");
  loop.Run([target] {
    Retain(target);
    Release(target);
    oxbench::ClobberMemory();
  });
}

// 127 objects fit the block that is part of the pool, so neither the bottom pool (parked and
// reopened) nor its objects allocate anything.
OXBENCH(AutoRelease127, "Pool/AutoRelease 127 into bottom pool", 12000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  loop.ExpectAllocsPerOp(0);
  loop.SetItemsPerOp(base::AutoReleasePool::kBlockSlots, "objects");
  loop.SetNote("push + 127 x AutoRelease + pop");
  loop.Run([target] {
    base::IOXAutoReleasePool* pool = base::AutoReleasePool::Push();
    for (int i = 0; i < base::AutoReleasePool::kBlockSlots; ++i) AutoRelease(Retain(target));
    pool->Pop();
  });
}

// One more object than the first block holds: exactly one block allocation.
OXBENCH(AutoRelease128, "Pool/AutoRelease 128 into bottom pool", 12000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  loop.ExpectAllocsPerOp(1);
  loop.SetItemsPerOp(base::AutoReleasePool::kBlockSlots + 1, "objects");
  loop.SetNote("one extra block");
  loop.Run([target] {
    base::IOXAutoReleasePool* pool = base::AutoReleasePool::Push();
    for (int i = 0; i <= base::AutoReleasePool::kBlockSlots; ++i) AutoRelease(Retain(target));
    pool->Pop();
  });
}

OXBENCH(PushPopBottom, "Pool/Push+Pop bottom pool", 2000000) {
  loop.ExpectAllocsPerOp(0);
  loop.Run([] { base::AutoReleasePool::Push()->Pop(); });
}

// A pool opened inside another is one allocation (the pool object with its first block).
OXBENCH(PushPopNested, "Pool/Push+Pop nested pool", 500000) {
  base::AutoReleaseScope outer;
  loop.ExpectAllocsPerOp(1);
  loop.Run([] { base::AutoReleasePool::Push()->Pop(); });
}

OXBENCH(MonitorEnterExit, "Monitor/Enter+Exit uncontended", 1000000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  const void* target = object.get();
  // The first use lends a record; from then on records are reused.
  thread::IOXMonitor::Exit(thread::IOXMonitor::Enter(target));
  loop.ExpectAllocsPerOp(0);
  loop.Run([target] {
    thread::MonitorRecord* record = thread::IOXMonitor::Enter(target);
    oxbench::DoNotOptimize(record);
    thread::IOXMonitor::Exit(record);
  });
}

OXBENCH(MonitorNested, "Monitor/Enter+Exit re-entered (held)", 1000000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  const void* target = object.get();
  thread::OXSynchronized held(target);
  loop.ExpectAllocsPerOp(0);
  loop.Run([target] {
    thread::MonitorRecord* record = thread::IOXMonitor::Enter(target);
    oxbench::DoNotOptimize(record);
    thread::IOXMonitor::Exit(record);
  });
}

}  // namespace
