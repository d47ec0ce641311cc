// The three allocators, the plain C-heap functions with their allocation counter, and temporary
// buffers tied to the autorelease pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/util/log.h"
#include "tests/support/sanitizers.h"
#include "tests/support/sys_support.h"

#if defined(OXCORE_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace oxcore::base {
namespace {

using systest::CaptureChannel;
using systest::CountingAllocator;

class AllocatorsTest : public ::testing::Test {
 protected:
  AutoReleaseScope pool_;
};

bool AllZero(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

struct AllocatorCase {
  const char* name;
  IOXAllocator* allocator;
};

std::vector<AllocatorCase> AllAllocators() {
  return {{"Malloc", Malloc::Instance()},
          {"LocalAllocator", win32::LocalAllocator::Instance()},
          {"WinVMAlloc", WinVMAlloc::Instance()}};
}

TEST_F(AllocatorsTest, InstancesAreImmortalSingletons) {
  for (const AllocatorCase& c : AllAllocators()) {
    EXPECT_TRUE(c.allocator->IsImmortal()) << c.name;
    Retain(c.allocator);
    Release(c.allocator);
    EXPECT_TRUE(c.allocator->IsImmortal()) << c.name;
  }
  EXPECT_EQ(Malloc::Instance(), Malloc::Instance());
  EXPECT_EQ(win32::LocalAllocator::Instance(), win32::LocalAllocator::Instance());
  EXPECT_EQ(WinVMAlloc::Instance(), WinVMAlloc::Instance());
}

TEST_F(AllocatorsTest, AllocateGivesZeroFilledWritableBlocks) {
  const uint32_t kSizes[] = {1, 7, 64, 4096, 70000};
  for (const AllocatorCase& c : AllAllocators()) {
    for (uint32_t size : kSizes) {
      void* block = c.allocator->Allocate(size);
      ASSERT_NE(block, nullptr) << c.name << " size " << size;
      EXPECT_TRUE(AllZero(block, size)) << c.name << " size " << size;
      std::memset(block, 0xA5, size);
      c.allocator->Free(block);
    }
    c.allocator->Free(nullptr);  // ignored
  }
}

TEST_F(AllocatorsTest, MallocReallocateKeepsContentAndFreesAtZero) {
  IOXAllocator* allocator = Malloc::Instance();
  auto* block = static_cast<char*>(allocator->Allocate(4));
  std::memcpy(block, "abcd", 4);
  block = static_cast<char*>(allocator->Reallocate(block, 100000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 4), "abcd");
  // Reallocating to 0 frees the block (the sanitizers would report it otherwise) and gives null.
  EXPECT_EQ(allocator->Reallocate(block, 0), nullptr);
  EXPECT_EQ(allocator->Reallocate(nullptr, 0), nullptr);
  void* fresh = allocator->Reallocate(nullptr, 16);
  EXPECT_NE(fresh, nullptr);
  allocator->Free(fresh);
}

TEST_F(AllocatorsTest, LocalAllocatorReallocateClearsAddedBytes) {
  IOXAllocator* allocator = win32::LocalAllocator::Instance();
  auto* block = static_cast<unsigned char*>(allocator->Allocate(16));
  std::memset(block, 0x5A, 16);
  block = static_cast<unsigned char*>(allocator->Reallocate(block, 8));
  ASSERT_NE(block, nullptr);
  // Growing a block far beyond what fits in place moves it; the content stays, the rest is 0.
  block = static_cast<unsigned char*>(allocator->Reallocate(block, 200000));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0x5A) << "byte " << i;
  EXPECT_TRUE(AllZero(block + 8, 200000 - 8));
  EXPECT_EQ(allocator->Reallocate(block, 0), nullptr);

  void* fresh = allocator->Reallocate(nullptr, 32);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(AllZero(fresh, 32));
  allocator->Free(fresh);
}

TEST_F(AllocatorsTest, VirtualMemoryBlocksAreWholePages) {
  IOXAllocator* allocator = WinVMAlloc::Instance();
  // A zero-size request still gives one page, writable to its end.
  auto* page = static_cast<unsigned char*>(allocator->Allocate(0));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
  EXPECT_TRUE(AllZero(page, 4096));
  std::memset(page, 1, 4096);
  allocator->Free(page);

  auto* block = static_cast<unsigned char*>(allocator->Allocate(4097));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
  std::memset(block, 2, 8192);  // rounded up to two pages
  allocator->Free(block);
}

TEST_F(AllocatorsTest, VirtualMemoryReallocateIsUnsupported) {
  IOXAllocator* allocator = WinVMAlloc::Instance();
  void* block = allocator->Allocate(100);
  try {
    allocator->Reallocate(block, 200);
    ADD_FAILURE() << "Reallocate returned";
  } catch (const OXUnsupportedOperation& error) {
    EXPECT_EQ(systest::Narrow(error.Message()), "oxcore::base::WinVMAlloc::Reallocate");
  }
  allocator->Free(block);
}

TEST_F(AllocatorsTest, PlainFunctionsCountEachAllocation) {
  const uint64_t start = HeapAllocationCount();
  void* zeroed = AllocateOrThrow(24);
  EXPECT_TRUE(AllZero(zeroed, 24));
  EXPECT_EQ(HeapAllocationCount(), start + 1);
  void* raw = AllocateUninitializedOrThrow(24);
  EXPECT_EQ(HeapAllocationCount(), start + 2);
  zeroed = ReallocateOrThrow(zeroed, 48);
  EXPECT_EQ(HeapAllocationCount(), start + 3);
  EXPECT_EQ(ReallocateOrThrow(raw, 0), nullptr);  // a free, not an allocation
  FreeMemory(zeroed);
  FreeMemory(nullptr);
  EXPECT_EQ(HeapAllocationCount(), start + 3);
  void* counted = Malloc::Instance()->Allocate(8);
  EXPECT_EQ(HeapAllocationCount(), start + 4);
  Malloc::Instance()->Free(counted);
}

TEST_F(AllocatorsTest, AllocationCounterIsPerThread) {
  const uint64_t start = HeapAllocationCount();
  std::thread other([] {
    for (int i = 0; i < 5; ++i) FreeMemory(AllocateOrThrow(8));
  });
  other.join();
  EXPECT_EQ(HeapAllocationCount(), start);
}

TEST_F(AllocatorsTest, ExhaustedHeapRaisesOutOfMemory) {
#if defined(OXCORE_TEST_ASAN) || defined(OXCORE_TEST_TSAN)
  GTEST_SKIP() << "needs no sanitizer: the sanitizers abort on impossible requests";
#else
  EXPECT_THROW(AllocateOrThrow(SIZE_MAX), OXOutOfMemory);
  EXPECT_THROW(AllocateUninitializedOrThrow(SIZE_MAX), OXOutOfMemory);
  void* block = AllocateOrThrow(8);
  EXPECT_THROW(ReallocateOrThrow(block, SIZE_MAX), OXOutOfMemory);
  FreeMemory(block);  // still valid after the failed reallocation
#endif
}

TEST_F(AllocatorsTest, TemporaryBufferLivesUntilThePoolDrains) {
  auto* allocator = new CountingAllocator;
  void* block = nullptr;
  {
    AutoReleaseScope inner;
    block = TemporaryBuffer(64, allocator);
    ASSERT_NE(block, nullptr);
    std::memset(block, 7, 64);
    EXPECT_EQ(allocator->allocations, 1);
    EXPECT_TRUE(allocator->freed.empty());
    EXPECT_EQ(allocator->RefCount(), 2);  // the data object holds it
  }
  ASSERT_EQ(allocator->freed.size(), 1u);
  EXPECT_EQ(allocator->freed[0], block);
  EXPECT_EQ(allocator->RefCount(), 1);
  Release(allocator);
}

TEST_F(AllocatorsTest, TemporaryBufferChecksItsArguments) {
  EXPECT_THROW(TemporaryBuffer(8, nullptr), OXNullPtr);
  auto* allocator = new CountingAllocator;
  try {
    TemporaryBuffer(0x80000000u, allocator);
    ADD_FAILURE() << "TemporaryBuffer returned";
  } catch (const OXIllegalArgument& error) {
    EXPECT_EQ(systest::Narrow(error.Message()), "length < 0");
  }
  EXPECT_EQ(allocator->allocations, 0);  // refused before anything was allocated
  Release(allocator);
}

TEST(TemporaryBufferWithoutPool, LeaksAndLogsTheMissingPool) {
  auto* capture = new CaptureChannel;
  util::StdStreamLog* log = util::StdStreamLog::Instance();
  log->SetChannel(capture);
  auto* allocator = new CountingAllocator;
  // A fresh thread has no pool open.
  std::thread worker([allocator] {
#if defined(OXCORE_TEST_ASAN)
    __lsan_disable();  // the wrapper leaks on purpose
#endif
    TemporaryBuffer(16, allocator);
#if defined(OXCORE_TEST_ASAN)
    __lsan_enable();
#endif
  });
  worker.join();
  log->SetChannel(nullptr);
  EXPECT_TRUE(allocator->freed.empty());
  ASSERT_EQ(capture->writes.size(), 1u);
  const std::string& line = capture->writes[0];
  EXPECT_NE(line.find(" : ERROR *** IOXAutoReleasePool: Object "), std::string::npos) << line;
  EXPECT_NE(line.find(" of class oxcore::data::DataWrapper autoreleased with no pool in place - "
                      "just leaking"),
            std::string::npos)
      << line;
  Release(capture);
  // The leaked wrapper keeps its reference to the allocator.
  EXPECT_EQ(allocator->RefCount(), 2);
  Release(allocator);
}

}  // namespace
}  // namespace oxcore::base
