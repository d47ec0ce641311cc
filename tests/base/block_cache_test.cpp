// The thread's cache of freed small C-heap blocks: every block serves only requests it holds,
// blocks of any origin find their class, a class keeps a bounded number, a disposed record keeps
// none, and the allocation counts stay those of the allocations asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/thread/block_cache.h"
#include "oxcore/thread/tls.h"
#include "tests/support/runtime_support.h"

namespace oxcore::base {
namespace {

using thread::BlockCache;

std::size_t KeptBlocks() { return thread::TLS::Current()->blocks.Count(); }

// Runs `body` on a new thread that has its record (its counts and its cache) from the start.
void OnFreshThread(const std::function<void()>& body) {
  rttest::RunOnFreshThread([&body] {
    thread::TLS::Current();
    body();
  });
}

// A live block of the churn below: its bytes carry a pattern of its own until it is freed.
struct Live {
  unsigned char* bytes;
  std::size_t size;
  unsigned char mark;
  bool sized;  // freed by its size (it was never reallocated)
};

bool Intact(const Live& block) {
  return std::all_of(block.bytes, block.bytes + block.size,
                     [&block](unsigned char b) { return b == block.mark; });
}

// Random allocations (zeroed, plain, reallocated, of sizes around and beyond the cached ones),
// frees by pointer and by size, on one thread: every block holds what was asked for (the C heap's
// own size says so), a zeroed one comes zeroed whatever it held before, and no block overlaps
// another (each keeps its pattern until it is freed).
TEST(BlockCacheTest, EveryBlockHoldsItsRequestAndNoneOverlap) {
  OnFreshThread([] {
    std::mt19937 random(12);
    std::vector<Live> live;
    unsigned char mark = 1;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t action = random() % 8;
      if (action < 4 || live.empty()) {
        const std::size_t size = 1 + random() % (BlockCache::kLargest + 40);
        const bool zeroed = action % 2 == 0;
        auto* bytes = static_cast<unsigned char*>(zeroed ? AllocateOrThrow(size)
                                                         : AllocateUninitializedOrThrow(size));
        ASSERT_GE(HeapBlockSize(bytes), size);
        if (zeroed) {
          ASSERT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
              << "size " << size;
        }
        std::memset(bytes, mark, size);
        live.push_back({bytes, size, mark, true});
        mark = static_cast<unsigned char>(mark % 250 + 1);
      } else if (action < 6) {
        const std::size_t at = random() % live.size();
        Live& block = live[at];
        ASSERT_TRUE(Intact(block));
        const std::size_t size = 1 + random() % (BlockCache::kLargest + 40);
        block.bytes = static_cast<unsigned char*>(ReallocateOrThrow(block.bytes, size));
        ASSERT_GE(HeapBlockSize(block.bytes), size);
        if (size > block.size) std::memset(block.bytes + block.size, block.mark, size - block.size);
        block.size = size;
      } else {
        const std::size_t at = random() % live.size();
        ASSERT_TRUE(Intact(live[at]));
        if (live[at].sized && action == 7) {
          FreeMemory(live[at].bytes, live[at].size);
        } else {
          FreeMemory(live[at].bytes);
        }
        live[at] = live.back();
        live.pop_back();
      }
    }
    for (const Live& block : live) {
      EXPECT_TRUE(Intact(block));
      FreeMemory(block.bytes);
    }
  });
}

// Heap strings are given back by the size of their text, whichever way they were made (decoded
// from UTF-8, which may take fewer units than bytes; copied; a builder's block shrunk to fit):
// every block the cache then hands out holds its class's size.
TEST(BlockCacheTest, HeapStringsGiveBackBlocksThatHoldTheirClass) {
  if (!BlockCache::kEnabled) GTEST_SKIP() << "the block cache is off under the sanitizers";
  OnFreshThread([] {
    const uint64_t frees = HeapFreeCount();
    int made = 0;
    for (int32_t length = 0; length <= 130; ++length) {
      const std::string ascii(static_cast<std::size_t>(length), 'a');
      std::string mixed;
      for (int32_t i = 0; i < length; ++i) mixed += i % 3 == 0 ? "\xc3\xa9" : "b";
      const std::u16string units(static_cast<std::size_t>(length), u'c');
      impl::UTF16BuilderT<8> builder;
      builder.AppendChars(units.data(), length);
      IOXType* strings[] = {
          data::UTF16String::FromUTF8(ascii.data(), length),
          data::UTF16String::FromUTF8(mixed.data(), static_cast<int32_t>(mixed.size())),
          data::NewString(units.data(), length),
          builder.ToString(),
      };
      for (IOXType* string : strings) Release(string);
      made += 4;
    }
    EXPECT_EQ(HeapFreeCount(), frees + static_cast<uint64_t>(made));
    for (std::size_t size = BlockCache::kStep; size <= BlockCache::kLargest;
         size += BlockCache::kStep) {
      std::vector<void*> blocks;  // every block the class keeps, and a few from the C heap
      for (std::size_t i = 0; i <= BlockCache::kClassBytes / size; ++i) {
        blocks.push_back(AllocateUninitializedOrThrow(size));
        EXPECT_GE(HeapBlockSize(blocks.back()), size) << "size " << size;
      }
      for (void* block : blocks) FreeMemory(block, size);
    }
  });
}

// A freed object's block serves the thread's next objects of its class; the counts are those of
// the allocations and frees asked for, whichever serves them.
TEST(BlockCacheTest, FreedBlocksServeTheNextAllocationsOfTheirClassAndAreCounted) {
  if (!BlockCache::kEnabled) GTEST_SKIP() << "the block cache is off under the sanitizers";
  OnFreshThread([] {
    std::set<void*> freed;
    for (int i = 0; i < 10; ++i) {
      void* block = AllocateUninitializedOrThrow(40);
      freed.insert(block);
    }
    for (void* block : freed) FreeMemory(block, 40);
    EXPECT_EQ(KeptBlocks(), 10u);
    const uint64_t allocations = HeapAllocationCount();
    const uint64_t frees = HeapFreeCount();
    std::vector<void*> again;
    for (int i = 0; i < 10; ++i) again.push_back(AllocateOrThrow(33));  // the same class
    for (void* block : again) EXPECT_EQ(freed.count(block), 1u) << "a kept block is reused";
    EXPECT_EQ(KeptBlocks(), 0u);
    EXPECT_EQ(HeapAllocationCount(), allocations + 10);
    for (void* block : again) FreeMemory(block);
    EXPECT_EQ(HeapFreeCount(), frees + 10);
    // Counted objects go the same way: an Int's block comes back for the next one.
    IOXType* number = data::NewInt(int64_t{1} << 40);
    void* where = number;
    Release(number);
    IOXType* next = data::NewInt(int64_t{1} << 41);
    EXPECT_EQ(static_cast<void*>(next), where);
    Release(next);
  });
}

// Beyond the narrow classes the steps are wider: a block of any size up to kLargest, freed with or
// without its size, serves the next request of its class (a list's array, a map's entries, a
// small data payload).
TEST(BlockCacheTest, WideClassesServeTheirSizesWhicheverWayABlockIsFreed) {
  if (!BlockCache::kEnabled) GTEST_SKIP() << "the block cache is off under the sanitizers";
  OnFreshThread([] {
    struct Case {
      std::size_t size;
      std::size_t classBytes;
    };
    const Case cases[] = {{257, 384}, {384, 384},   {385, 512},
                          {700, 768}, {1064, 1152}, {1152, 1152}};
    BlockCache& cache = thread::TLS::Current()->blocks;
    for (const Case& c : cases) {
      EXPECT_EQ(BlockCache::ClassBytes(c.size), c.classBytes) << "size " << c.size;
      // The class is counted by itself, emptied of what the thread's start kept there.
      std::vector<void*> held;
      while (void* block = cache.TakeKept(c.size)) held.push_back(block);
      for (bool sized : {true, false}) {
        void* block = AllocateUninitializedOrThrow(c.size);
        EXPECT_GE(HeapBlockSize(block), c.classBytes) << "size " << c.size;
        const std::size_t kept = KeptBlocks();
        if (sized) {
          FreeMemory(block, c.size);
        } else {
          FreeMemory(block);
        }
        EXPECT_EQ(KeptBlocks(), kept + 1) << "size " << c.size << (sized ? " sized" : "");
        void* again = AllocateUninitializedOrThrow(c.classBytes - 1);
        EXPECT_EQ(again, block) << "size " << c.size;
        FreeMemory(again);
      }
      for (void* block : held) FreeMemory(block);
    }
  });
}

// Each class keeps at most kClassBytes of blocks; what does not fit goes back to the C heap.
TEST(BlockCacheTest, AClassKeepsABoundedNumberOfBlocks) {
  if (!BlockCache::kEnabled) GTEST_SKIP() << "the block cache is off under the sanitizers";
  OnFreshThread([] {
    // The class is counted by itself: what other work of the thread keeps in other classes
    // (other tests of the process decide that) does not matter here.
    BlockCache& cache = thread::TLS::Current()->blocks;
    std::vector<void*> blocks;
    blocks.reserve(1000);  // a buffer too large for any class
    for (int i = 0; i < 1000; ++i) blocks.push_back(AllocateUninitializedOrThrow(64));
    for (void* block : blocks) FreeMemory(block);
    // Blocks larger than the largest class are never kept.
    const std::size_t kept = KeptBlocks();
    FreeMemory(AllocateUninitializedOrThrow(BlockCache::kLargest + BlockCache::kWideStep + 1));
    EXPECT_EQ(KeptBlocks(), kept);
    blocks.clear();
    while (void* block = cache.TakeKept(64)) blocks.push_back(block);
    EXPECT_EQ(blocks.size(), BlockCache::kClassBytes / 64);
    for (void* block : blocks) FreeMemory(block);
  });
}

// Disposing a thread's record gives its kept blocks back, and it keeps none from then on (the
// record of an ending thread is disposed so, and so is the main thread's at exit).
TEST(BlockCacheTest, ADisposedRecordKeepsNoBlocks) {
  if (!BlockCache::kEnabled) GTEST_SKIP() << "the block cache is off under the sanitizers";
  OnFreshThread([] {
    FreeMemory(AllocateUninitializedOrThrow(24));
    FreeMemory(AllocateUninitializedOrThrow(200));
    EXPECT_EQ(KeptBlocks(), 2u);
    thread::TLS::DisposeState(*thread::TLS::Current());
    EXPECT_EQ(KeptBlocks(), 0u);
    FreeMemory(AllocateUninitializedOrThrow(24));
    EXPECT_EQ(KeptBlocks(), 0u);
  });
}

}  // namespace
}  // namespace oxcore::base
