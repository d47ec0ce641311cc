// Autorelease pools: block growth, drain order, nesting, the parked bottom pool, objects that
// autorelease while a pool drains, the no-pool path, per-thread independence and the exit-time
// disposal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "tests/support/runtime_support.h"

namespace oxcore::base {
namespace {

using rttest::Counted;
using rttest::LogCapture;
using rttest::NewCounted;

constexpr int kSlots = AutoReleasePool::kBlockSlots;

class AutoReleasePoolTest : public ::testing::Test {
 protected:
  // Owned objects with the ids first, first + 1, ...; each records its release in released_.
  std::vector<Counted*> MakeObjects(int first, int count) {
    std::vector<Counted*> objects;
    for (int i = 0; i < count; ++i) objects.push_back(NewCounted(first + i, &released_));
    return objects;
  }

  std::vector<int> released_;
  AutoReleaseScope pool_;
};

TEST_F(AutoReleasePoolTest, BlockSlotsAre127) { EXPECT_EQ(127, kSlots); }

TEST_F(AutoReleasePoolTest, TheFirst127ObjectsCostNoAllocationAndEachFurtherBlockOne) {
  std::vector<Counted*> objects = MakeObjects(0, 2 * kSlots + 1);
  std::vector<int>* released = &released_;
  // A fresh thread has no blocks kept from earlier pools.
  rttest::RunOnFreshThread([&objects, released] {
    IOXAutoReleasePool* pool = AutoReleasePool::Push();
    const uint64_t start = HeapAllocationCount();

    for (int i = 0; i < kSlots; ++i) AutoRelease(objects[i]);
    EXPECT_EQ(start, HeapAllocationCount()) << "127 objects fit the pool's own block";
    AutoRelease(objects[kSlots]);
    EXPECT_EQ(start + 1, HeapAllocationCount()) << "the 128th object opens one block";
    for (int i = kSlots + 1; i < 2 * kSlots; ++i) AutoRelease(objects[i]);
    EXPECT_EQ(start + 1, HeapAllocationCount()) << "that block takes 127 objects";
    AutoRelease(objects[2 * kSlots]);
    EXPECT_EQ(start + 2, HeapAllocationCount());
    EXPECT_EQ(static_cast<uint32_t>(2 * kSlots + 1), AutoReleasePool::Current()->Total());
    EXPECT_TRUE(released->empty());

    pool->Pop();
    EXPECT_EQ(static_cast<std::size_t>(2 * kSlots + 1), released->size());
  });
}

// Once a thread has reached a nesting depth and a number of objects, doing it again allocates
// nothing: nested pool objects and extra blocks are kept by the thread and reused.
TEST_F(AutoReleasePoolTest, PushPopAndAutoReleaseAllocateNothingOnceTheThreadHasDoneItBefore) {
  struct Case {
    const char* name;
    int depth;    // pools pushed on top of the thread's bottom pool
    int objects;  // autoreleased into each of them
  };
  const Case cases[] = {
      {"bottom pool, 127 objects", 0, kSlots},
      {"bottom pool, 1000 objects", 0, 1000},
      {"one nested pool, no object", 1, 0},
      {"one nested pool, 128 objects", 1, kSlots + 1},
      {"five nested pools, 300 objects each", 5, 300},
  };
  Counted* object = NewCounted(0, &released_);
  for (const Case& c : cases) {
    rttest::RunOnFreshThread([&c, object] {
      auto round = [&c, object] {
        std::vector<IOXAutoReleasePool*> pools;
        pools.push_back(AutoReleasePool::Push());
        for (int d = 0; d < c.depth; ++d) pools.push_back(AutoReleasePool::Push());
        for (IOXAutoReleasePool* pool : pools) {
          (void)pool;
          for (int i = 0; i < c.objects; ++i) AutoRelease(Retain(object));
        }
        for (auto it = pools.rbegin(); it != pools.rend(); ++it) (*it)->Pop();
      };
      round();
      const uint64_t start = HeapAllocationCount();
      round();
      round();
      EXPECT_EQ(start, HeapAllocationCount()) << c.name;
    });
  }
  EXPECT_EQ(1, object->RefCount());
  Release(object);
}

// What a thread kept (its bottom pool, nested pool objects, extra blocks) is freed when it ends.
TEST_F(AutoReleasePoolTest, WhatAThreadKeptIsGivenBackWhenItEnds) {
  Counted* object = NewCounted(0, &released_);
  const uint64_t before = thread::TLS::FreedAtThreadExit();
  uint64_t live = 0;
  rttest::RunOnFreshThread([object, &live] {
    IOXAutoReleasePool* a = AutoReleasePool::Push();
    IOXAutoReleasePool* b = AutoReleasePool::Push();
    IOXAutoReleasePool* c = AutoReleasePool::Push();
    for (int i = 0; i < 1000; ++i) AutoRelease(Retain(object));
    c->Pop();
    b->Pop();
    a->Pop();
    // Two nested pool objects and seven extra blocks are kept now, with the bottom pool and the
    // record of what is kept.
    live = HeapAllocationCount() - HeapFreeCount();
    EXPECT_EQ(live, 1u + 2u + 7u + 1u);
  });
  EXPECT_EQ(before + live + 1, thread::TLS::FreedAtThreadExit())
      << "everything the thread kept, and its record";
  Release(object);
}

TEST_F(AutoReleasePoolTest, DrainReleasesNewestBlockFirstAndInsideABlockInOrderOfAddition) {
  constexpr int kCount = 300;  // blocks: 0..126 (own), 127..253, 254..299 (newest)
  std::vector<Counted*> objects = MakeObjects(0, kCount);
  IOXAutoReleasePool* pool = AutoReleasePool::Push();
  for (Counted* object : objects) AutoRelease(object);
  pool->Pop();

  std::vector<int> expected;
  for (int i = 2 * kSlots; i < kCount; ++i) expected.push_back(i);
  for (int i = kSlots; i < 2 * kSlots; ++i) expected.push_back(i);
  for (int i = 0; i < kSlots; ++i) expected.push_back(i);
  EXPECT_EQ(expected, released_);
}

TEST_F(AutoReleasePoolTest, PoppingAnOuterPoolClosesOpenInnerPoolsFirst) {
  AutoReleasePool* testPool = AutoReleasePool::Current();
  IOXAutoReleasePool* outer = AutoReleasePool::Push();
  AutoRelease(NewCounted(1, &released_));
  AutoReleasePool::Push();
  AutoRelease(NewCounted(2, &released_));
  AutoReleasePool::Push();
  AutoRelease(NewCounted(3, &released_));
  AutoRelease(NewCounted(4, &released_));

  outer->Pop();
  EXPECT_EQ((std::vector<int>{3, 4, 2, 1}), released_) << "innermost pool first";
  EXPECT_EQ(testPool, AutoReleasePool::Current()) << "the outer pool's parent is current again";
}

// An outer pool goes on where it stopped once an inner pool has come and gone, also when the
// inner pool was opened with the outer block full and when the outer pool grows a block after.
TEST_F(AutoReleasePoolTest, OuterPoolContinuesInPlaceAfterAnInnerPoolCloses) {
  std::vector<Counted*> objects = MakeObjects(0, kSlots + 3);
  IOXAutoReleasePool* outer = AutoReleasePool::Push();
  for (int i = 0; i < kSlots; ++i) AutoRelease(objects[i]);  // the outer pool's block is full
  for (int round = 0; round < 2; ++round) {
    IOXAutoReleasePool* inner = AutoReleasePool::Push();
    AutoRelease(NewCounted(1000 + round, &released_));
    EXPECT_EQ(1u, AutoReleasePool::Current()->Total());
    inner->Pop();
    EXPECT_EQ(static_cast<uint32_t>(kSlots + round), AutoReleasePool::Current()->Total());
    AutoRelease(objects[kSlots + round]);
  }
  AutoRelease(objects[kSlots + 2]);
  EXPECT_EQ(static_cast<uint32_t>(kSlots + 3), AutoReleasePool::Current()->Total());
  outer->Pop();

  std::vector<int> expected = {1000, 1001, kSlots, kSlots + 1, kSlots + 2};
  for (int i = 0; i < kSlots; ++i) expected.push_back(i);
  EXPECT_EQ(expected, released_);
}

TEST_F(AutoReleasePoolTest, ObjectAutoreleasedByADestructorDuringADrainIsReleasedAtOnce) {
  Counted* late = NewCounted(2, &released_);
  Counted* dying = NewCounted(1, &released_);
  dying->onDestroy = [late] { AutoRelease(late); };
  IOXAutoReleasePool* pool = AutoReleasePool::Push();
  AutoRelease(dying);
  AutoRelease(NewCounted(3, &released_));
  pool->Pop();
  EXPECT_EQ((std::vector<int>{1, 2, 3}), released_)
      << "2 must go while 1's destructor runs, before the pool goes on to 3";
}

TEST_F(AutoReleasePoolTest, DestructorMayOpenAndCloseItsOwnPoolDuringADrain) {
  Counted* dying = NewCounted(1, &released_);
  std::vector<int>* released = &released_;
  dying->onDestroy = [released] {
    AutoReleaseScope scope;
    AutoRelease(NewCounted(10, released));
  };
  IOXAutoReleasePool* pool = AutoReleasePool::Push();
  AutoRelease(dying);
  AutoRelease(NewCounted(2, &released_));
  pool->Pop();
  EXPECT_EQ((std::vector<int>{1, 10, 2}), released_);
}

TEST_F(AutoReleasePoolTest, PoppedBottomPoolIsParkedAndReopenedWithoutAllocating) {
  rttest::RunOnFreshThread([] {
    EXPECT_EQ(nullptr, AutoReleasePool::Current()) << "a new thread has no pool";
    IOXAutoReleasePool* first = AutoReleasePool::Push();
    AutoReleasePool* bottom = AutoReleasePool::Current();
    ASSERT_NE(nullptr, bottom);
    EXPECT_EQ(first, static_cast<IOXAutoReleasePool*>(bottom));
    EXPECT_TRUE(bottom->InUse());

    first->Pop();
    EXPECT_EQ(bottom, AutoReleasePool::Current()) << "the parked pool stays current";
    EXPECT_FALSE(bottom->InUse());

    const uint64_t start = HeapAllocationCount();
    for (int round = 0; round < 3; ++round) {
      IOXAutoReleasePool* again = AutoReleasePool::Push();
      EXPECT_EQ(first, again) << "round " << round;
      EXPECT_TRUE(bottom->InUse());
      again->Pop();
      EXPECT_FALSE(bottom->InUse());
    }
    EXPECT_EQ(start, HeapAllocationCount()) << "push/pop of the bottom pool allocates nothing";
  });
}

TEST_F(AutoReleasePoolTest, DrainedPoolStartsAgainInItsOwnBlock) {
  std::vector<int>* released = &released_;
  rttest::RunOnFreshThread([released] {
    IOXAutoReleasePool* bottom = AutoReleasePool::Push();
    for (int i = 0; i < 2 * kSlots; ++i) AutoRelease(NewCounted(i, released));
    bottom->Pop();
    EXPECT_EQ(0u, AutoReleasePool::Current()->Total());

    std::vector<Counted*> objects;
    for (int i = 0; i < kSlots + 1; ++i) objects.push_back(NewCounted(1000 + i, released));
    IOXAutoReleasePool* again = AutoReleasePool::Push();
    const uint64_t start = HeapAllocationCount();
    for (int i = 0; i < kSlots; ++i) AutoRelease(objects[i]);
    EXPECT_EQ(start, HeapAllocationCount()) << "the own block is empty again after a drain";
    AutoRelease(objects[kSlots]);
    EXPECT_EQ(start, HeapAllocationCount()) << "the block the thread used before is reused";
    again->Pop();
  });
  EXPECT_EQ(static_cast<std::size_t>(3 * kSlots + 1), released_.size());
  EXPECT_EQ(1000, released_[2 * kSlots + 1]) << "second drain: newest block, then the own block";
}

TEST_F(AutoReleasePoolTest, ObjectAutoreleasedWhileTheBottomPoolIsParkedLivesUntilItsNextPop) {
  std::vector<int>* released = &released_;
  rttest::RunOnFreshThread([released] {
    IOXAutoReleasePool* bottom = AutoReleasePool::Push();
    bottom->Pop();

    Counted* object = NewCounted(1, released);
    {
      LogCapture log;
      AutoRelease(object);
      EXPECT_EQ("", log.Text()) << "a parked pool still takes objects, silently";
    }
    EXPECT_EQ(1u, AutoReleasePool::Current()->Total());
    EXPECT_TRUE(released->empty());

    IOXAutoReleasePool* reopened = AutoReleasePool::Push();
    EXPECT_EQ(bottom, reopened);
    EXPECT_TRUE(released->empty()) << "reopening does not drain";
    reopened->Pop();
    EXPECT_EQ(std::vector<int>{1}, *released);
  });
}

TEST_F(AutoReleasePoolTest, PoppingTheBottomPoolClosesInnerPoolsAndParksIt) {
  std::vector<int>* released = &released_;
  rttest::RunOnFreshThread([released] {
    IOXAutoReleasePool* bottom = AutoReleasePool::Push();
    AutoRelease(NewCounted(1, released));
    AutoReleasePool::Push();
    AutoRelease(NewCounted(2, released));
    bottom->Pop();
    EXPECT_EQ((std::vector<int>{2, 1}), *released);
    EXPECT_EQ(bottom, static_cast<IOXAutoReleasePool*>(AutoReleasePool::Current()));
    EXPECT_FALSE(AutoReleasePool::Current()->InUse());
  });
}

TEST_F(AutoReleasePoolTest, EndOfAThreadReleasesWhatItsPoolsStillHold) {
  std::vector<int>* released = &released_;
  rttest::RunOnFreshThread([released] {
    AutoReleasePool::Push();
    AutoRelease(NewCounted(1, released));
    AutoReleasePool::Push();  // a nested pool, left open as well
    AutoRelease(NewCounted(2, released));
  });
  EXPECT_EQ((std::vector<int>{2, 1}), released_) << "the inner pool first, then the bottom pool";

  released_.clear();
  rttest::RunOnFreshThread([released] {
    AutoReleasePool::Push()->Pop();
    AutoRelease(NewCounted(3, released));  // into the parked bottom pool
  });
  EXPECT_EQ(std::vector<int>{3}, released_);
}

TEST_F(AutoReleasePoolTest, AutoReleaseWithoutAPoolLogsOncePerCallAndLeaks) {
  Counted* object = NewCounted(1, &released_);
  Retain(object);  // two references to give up
  std::vector<std::string> lines;
  rttest::RunOnFreshThread([object, &lines] {
    LogCapture log;
    EXPECT_EQ(object, AutoRelease(object));
    EXPECT_EQ(object, AutoRelease(object));
    EXPECT_EQ(nullptr, AutoReleasePool::Current()) << "AutoRelease does not make a pool";
    lines = log.Lines();
  });

  const std::string expected = LogCapture::Prefix("ERROR") + "*** IOXAutoReleasePool: Object " +
                               rttest::PointerText("%p", object) +
                               " of class oxcore::rttest::Counted autoreleased with no pool in "
                               "place - just leaking";
  EXPECT_EQ((std::vector<std::string>{expected, expected}), lines);
  EXPECT_EQ(2, object->RefCount()) << "nothing was released";
  EXPECT_TRUE(released_.empty());

  Release(object);
  Release(object);
  EXPECT_EQ(std::vector<int>{1}, released_);
}

TEST_F(AutoReleasePoolTest, EachThreadHasItsOwnPools) {
  Counted* mine = NewCounted(0, &released_);
  AutoRelease(mine);
  AutoReleasePool* testPool = AutoReleasePool::Current();
  const uint32_t testPoolTotal = testPool->Total();

  std::vector<int> releasedA;
  std::vector<int> releasedB;
  std::promise<AutoReleasePool*> aOpened;
  std::promise<AutoReleasePool*> bOpened;
  std::promise<void> aPopped;
  std::shared_future<AutoReleasePool*> aOpenedFuture = aOpened.get_future().share();
  std::shared_future<AutoReleasePool*> bOpenedFuture = bOpened.get_future().share();
  std::shared_future<void> aPoppedFuture = aPopped.get_future().share();

  std::thread a = rttest::StartFreshThread([&] {
    IOXAutoReleasePool* pool = AutoReleasePool::Push();
    AutoRelease(NewCounted(1, &releasedA));
    aOpened.set_value(AutoReleasePool::Current());
    AutoReleasePool* other = bOpenedFuture.get();
    EXPECT_NE(other, AutoReleasePool::Current());
    EXPECT_EQ(1u, AutoReleasePool::Current()->Total());
    pool->Pop();
    EXPECT_EQ(std::vector<int>{1}, releasedA);
    aPopped.set_value();
  });
  std::thread b = rttest::StartFreshThread([&] {
    IOXAutoReleasePool* pool = AutoReleasePool::Push();
    AutoRelease(NewCounted(2, &releasedB));
    AutoRelease(NewCounted(3, &releasedB));
    bOpened.set_value(AutoReleasePool::Current());
    aOpenedFuture.get();
    aPoppedFuture.get();
    EXPECT_TRUE(releasedB.empty()) << "another thread's Pop leaves this pool alone";
    EXPECT_EQ(2u, AutoReleasePool::Current()->Total());
    pool->Pop();
    EXPECT_EQ((std::vector<int>{2, 3}), releasedB);
  });
  a.join();
  b.join();

  EXPECT_NE(aOpenedFuture.get(), testPool);
  EXPECT_NE(bOpenedFuture.get(), testPool);
  EXPECT_EQ(testPool, AutoReleasePool::Current());
  EXPECT_EQ(testPoolTotal, testPool->Total());
  EXPECT_TRUE(released_.empty()) << "this thread's pool was not drained by the others";
}

// At exit the main thread's pools are disposed: everything still collected is released, also in
// pools that are still open when the process exits.
class AutoReleasePoolExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void ExitInsideOpenPools() {
  AutoReleasePool::Push();
  Counted* outer = NewCounted(1, nullptr);
  outer->onDestroy = [] { std::fputs("outer-released.", stderr); };
  AutoRelease(outer);
  AutoReleasePool::Push();
  Counted* inner = NewCounted(2, nullptr);
  inner->onDestroy = [] { std::fputs("inner-released,", stderr); };
  AutoRelease(inner);
  std::exit(0);
}

void ExitWithParkedPool() {
  IOXAutoReleasePool* pool = AutoReleasePool::Push();
  pool->Pop();  // on the main thread this is normally the bottom pool, now parked
  Counted* parked = NewCounted(1, nullptr);
  parked->onDestroy = [] { std::fputs("parked-released.", stderr); };
  AutoRelease(parked);
  std::exit(0);
}

TEST_F(AutoReleasePoolExitTest, ObjectsOfAParkedPoolAreReleasedAtExit) {
  EXPECT_EXIT(ExitWithParkedPool(), ::testing::ExitedWithCode(0), "parked-released\\.");
}

TEST_F(AutoReleasePoolExitTest, PoolsStillOpenAtExitAreDrainedInnermostFirst) {
  EXPECT_EXIT(ExitInsideOpenPools(), ::testing::ExitedWithCode(0),
              "inner-released,outer-released\\.");
}

}  // namespace
}  // namespace oxcore::base
