// Exceptions made when the heap is exhausted: the out-of-memory path must still throw
// OXOutOfMemory (without a trace, since none can be allocated) instead of failing again while it
// builds the exception.
#include <gtest/gtest.h>

#include <cstdlib>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/base/object.h"
#include "tests/support/heap_limit.h"
#include "tests/support/sanitizers.h"

namespace oxcore::base {
namespace {

class Small final : public IOXType {};

// Exit codes of the child that runs with an exhausted heap.
constexpr int kThrewWithoutTrace = 0;
constexpr int kThrewWithTrace = 2;
constexpr int kNoException = 3;

[[noreturn]] void AllocateWithTheHeapExhausted() {
  AutoReleaseScope pool;
  basetest::ExhaustHeap();
  int code = kNoException;
  try {
    Release(new Small());
  } catch (const OXOutOfMemory& exception) {
    code = exception.Trace() == nullptr ? kThrewWithoutTrace : kThrewWithTrace;
  }
  std::_Exit(code);
}

TEST(OutOfMemoryDeathTest, ObjectAllocationOnAnExhaustedHeapThrowsWithoutATrace) {
  if (sanitizers::kAddress || sanitizers::kThread)
    GTEST_SKIP() << "needs no sanitizer: a sanitizer's allocator cannot be exhausted";
  if (!basetest::ThrowsOnAnExhaustedHeap())
    GTEST_SKIP() << "this runtime cannot throw at all once the heap is exhausted";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AllocateWithTheHeapExhausted(), ::testing::ExitedWithCode(kThrewWithoutTrace), "");
}

}  // namespace
}  // namespace oxcore::base
