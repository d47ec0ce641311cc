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

OXBENCH(RetainReleaseCounted, "Object/Retain+Release counted", 20000000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  oxbench::DoNotOptimize(target);
  loop.ExpectAllocsPerOp(0);
  loop.Run([target] {
    Retain(target);
    Release(target);
  });
}

// Every thread counts the same object, as threads sharing a value do.
void RetainReleaseThreads(oxbench::Loop& loop, int threads) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  oxbench::DoNotOptimize(target);
  loop.RunThreads(threads, [target] {
    Retain(target);
    Release(target);
  });
}

OXBENCH(RetainRelease8, "Object/Retain+Release counted, 8 threads", 1000000) {
  RetainReleaseThreads(loop, 8);
}

OXBENCH(RetainRelease2, "Object/Retain+Release counted, 2 threads", 5000000) {
  RetainReleaseThreads(loop, 2);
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

// One more object than the first block holds: the extra block is allocated once, then kept by
// the thread and reused.
OXBENCH(AutoRelease128, "Pool/AutoRelease 128 into bottom pool", 12000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  auto fill = [target] {
    base::IOXAutoReleasePool* pool = base::AutoReleasePool::Push();
    for (int i = 0; i <= base::AutoReleasePool::kBlockSlots; ++i) AutoRelease(Retain(target));
    pool->Pop();
  };
  fill();  // the thread's first use of a second block
  loop.ExpectAllocsPerOp(0);
  loop.SetItemsPerOp(base::AutoReleasePool::kBlockSlots + 1, "objects");
  loop.SetNote("second block kept by the thread");
  loop.Run(fill);
}

// Add and drain per object, across several blocks, in a nested pool.
OXBENCH(AutoReleaseDrain1000, "Pool/AutoRelease+drain 1000 objects", 20000) {
  Ref<data::MutableList> object = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  IOXType* target = object.get();
  base::AutoReleaseScope outer;
  auto fill = [target] {
    base::IOXAutoReleasePool* pool = base::AutoReleasePool::Push();
    for (int i = 0; i < 1000; ++i) AutoRelease(Retain(target));
    pool->Pop();
  };
  fill();
  loop.ExpectAllocsPerOp(0);
  loop.SetItemsPerOp(1000, "objects");
  loop.Run(fill);
}

OXBENCH(PushPopBottom, "Pool/Push+Pop bottom pool", 2000000) {
  loop.ExpectAllocsPerOp(0);
  loop.Run([] { base::AutoReleasePool::Push()->Pop(); });
}

// A pool opened inside another reuses the pool object the thread kept from before.
OXBENCH(PushPopNested, "Pool/Push+Pop nested pool", 2000000) {
  base::AutoReleaseScope outer;
  base::AutoReleasePool::Push()->Pop();
  loop.ExpectAllocsPerOp(0);
  loop.Run([] { base::AutoReleasePool::Push()->Pop(); });
}

// Three levels deep each time: every depth is reused.
OXBENCH(PushPopDeep, "Pool/Push+Pop 3 nested pools", 1000000) {
  base::AutoReleaseScope outer;
  auto nest = [] {
    base::IOXAutoReleasePool* a = base::AutoReleasePool::Push();
    base::IOXAutoReleasePool* b = base::AutoReleasePool::Push();
    base::IOXAutoReleasePool* c = base::AutoReleasePool::Push();
    c->Pop();
    b->Pop();
    a->Pop();
  };
  nest();
  loop.ExpectAllocsPerOp(0);
  loop.Run(nest);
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
