// Stack traces: how many frames a capture keeps and which ones, the skip count, the short and the
// resolved description, and the lock around the resolver hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/spin_lock.h"
#include "oxcore/util/stack_trace.h"
#include "tests/support/runtime_support.h"

namespace oxcore::util {
namespace {

constexpr int kMax = BackTrace::kMaxFrames;

volatile int gSink = 0;

// These tests compare return addresses, so they hold only while every frame they name is a real
// one with one copy of its code: the helpers below are never inlined, never end in a tail call,
// and get their arguments through Opaque, so that no compiler makes copies of them specialised
// for constant arguments (GCC does so at -O3 even for functions it never inlines).
int32_t Opaque(int32_t value) {
  volatile int32_t copy = value;
  return copy;
}

// Captures in the caller, `count` traces with the skips skip, skip + 1, ...: the trace's first
// frame lies just after the call of Take. The calls of Capture themselves are never recorded, so
// these traces share every recorded frame however the compiler lays the calls out.
__attribute__((noinline)) void Take(int32_t skip, int32_t count, BackTrace** out) {
  for (int32_t i = 0; i < count; ++i) out[i] = BackTrace::Capture(skip + i);
  gSink = gSink + 1;  // no tail call: Take keeps a frame of its own
}

// `depth` nested frames of Recurse above the one that captures.
__attribute__((noinline)) void Recurse(int depth, int32_t skip, int32_t count, BackTrace** out) {
  if (depth == 0) {
    Take(skip, count, out);
  } else {
    Recurse(depth - 1, skip, count, out);
  }
  gSink = gSink + 1;  // no tail call either
}

// An owned trace taken `depth` frames of Recurse deep. Traces taken from one call site of this
// function share every frame below it.
__attribute__((noinline)) BackTrace* TraceAtDepth(int depth, int32_t skip = 0) {
  BackTrace* trace = nullptr;
  Recurse(Opaque(depth), Opaque(skip), Opaque(1), &trace);
  return trace;
}

// A bound read at run time: a loop over it cannot be unrolled into several call sites, whose
// return addresses would differ, so its traces share the frames below the loop.
volatile int gDeepest = 40;

std::vector<void*> FramesOf(const BackTrace* trace) {
  std::vector<void*> frames;
  for (int32_t i = 0; i < trace->Count(); ++i) frames.push_back(trace->Frame(i));
  return frames;
}

std::string ShortDescription(const BackTrace* trace) {
  std::string text;
  for (int32_t i = 0; i < trace->Count(); ++i)
    text += rttest::TraceLineText(i + 1, trace->Frame(i)) + "\r\n";
  return text;
}

class StackTraceTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSymbolResolver(nullptr, nullptr); }

  base::AutoReleaseScope pool_;
};

TEST_F(StackTraceTest, CaptureKeepsTheFramesThatRemainAndAtMost32) {
  // On a fresh thread, so the base of the stack is shallow and the same for every capture.
  rttest::RunOnFreshThread([] {
    std::vector<Ref<BackTrace>> traces;
    const int deepest = gDeepest;
    for (int depth = 0; depth <= deepest; ++depth)
      traces.push_back(Ref<BackTrace>::Adopt(TraceAtDepth(depth)));
    for (const Ref<BackTrace>& trace : traces) ASSERT_NE(nullptr, trace.get());

    const std::vector<void*> base = FramesOf(traces[0]);
    ASSERT_GE(base.size(), 3u) << "at least Recurse, TraceAtDepth and this function";
    ASSERT_LT(base.size(), static_cast<std::size_t>(kMax) - 4) << "the thread's base is deep";
    ASSERT_GE(traces[1]->Count(), 2);
    void* const recursion = traces[1]->Frame(1);  // the return address of Recurse's self-call

    for (int depth = 0; depth <= deepest; ++depth) {
      SCOPED_TRACE(depth);
      const Ref<BackTrace>& trace = traces[depth];
      // Innermost first: the capturing Recurse, `depth` self-calls, then the frames of `base`
      // below it; cut after 32.
      std::vector<void*> expected;
      expected.push_back(base[0]);
      for (int i = 0; i < depth; ++i) expected.push_back(recursion);
      for (std::size_t i = 1; i < base.size(); ++i) expected.push_back(base[i]);
      if (expected.size() > static_cast<std::size_t>(kMax)) expected.resize(kMax);

      EXPECT_EQ(static_cast<int32_t>(expected.size()), trace->Count());
      EXPECT_EQ(expected, FramesOf(trace));
      for (int32_t i = trace->Count(); i < kMax; ++i)
        EXPECT_EQ(nullptr, trace->Frame(i)) << "entry " << i << " past the count";
    }
  });
}

TEST_F(StackTraceTest, DeepRecursionRecordsExactlyTheInnermost32Frames) {
  Ref<BackTrace> trace = Ref<BackTrace>::Adopt(TraceAtDepth(100));
  Ref<BackTrace> shallow = Ref<BackTrace>::Adopt(TraceAtDepth(1));
  ASSERT_EQ(kMax, trace->Count());
  EXPECT_EQ(shallow->Frame(0), trace->Frame(0)) << "the capturing frame comes first";
  for (int32_t i = 1; i < kMax; ++i)
    EXPECT_EQ(shallow->Frame(1), trace->Frame(i)) << "entry " << i << " is a self-call of Recurse";
}

TEST_F(StackTraceTest, SkipDropsThatManyInnermostFrames) {
  // Skips 0 to 4, all taken by one Take three frames of Recurse deep.
  BackTrace* taken[5] = {};
  Recurse(Opaque(3), Opaque(0), Opaque(5), taken);
  std::vector<Ref<BackTrace>> traces;
  for (BackTrace* trace : taken) traces.push_back(Ref<BackTrace>::Adopt(trace));
  const std::vector<void*> frames = FramesOf(traces[0]);
  ASSERT_GT(frames.size(), 5u);
  for (int32_t skip = 1; skip <= 4; ++skip) {
    std::vector<void*> expected(frames.begin() + skip, frames.end());
    EXPECT_EQ(expected, FramesOf(traces[skip])) << "skip " << skip;
  }
}

TEST_F(StackTraceTest, CaptureReturnsAnOwnedTrace) {
  BackTrace* trace = TraceAtDepth(0);
  EXPECT_EQ(1, trace->RefCount());
  EXPECT_EQ(0u, base::AutoReleasePool::Current()->Total());
  Release(trace);
}

TEST_F(StackTraceTest, DescriptionHasOneShortLinePerFrameNumberedFromOne) {
  Ref<BackTrace> trace = Ref<BackTrace>::Adopt(TraceAtDepth(2));
  ASSERT_GE(trace->Count(), 3);
  const std::string text = rttest::DescriptionOf(trace);
  EXPECT_EQ(ShortDescription(trace), text);

  // Spelled out for the first three lines: "%4d %#p" and CR LF.
  std::size_t lineStart = 0;
  for (int32_t i = 0; i < 3; ++i) {
    const std::size_t end = text.find("\r\n", lineStart);
    ASSERT_NE(std::string::npos, end);
    const std::string line = text.substr(lineStart, end - lineStart);
    const std::string number = "   " + std::to_string(i + 1) + " ";
    EXPECT_EQ(number, line.substr(0, 5));
    EXPECT_EQ(rttest::PointerText("%#p", trace->Frame(i)), line.substr(5));
    lineStart = end + 2;
  }
  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(static_cast<std::size_t>(trace->Count()), lines);
}

TEST_F(StackTraceTest, EmptyTraceDescribesAsEmptyText) {
  Ref<BackTrace> trace = Ref<BackTrace>::Adopt(BackTrace::Capture(100000));
  ASSERT_NE(nullptr, trace.get());
  EXPECT_EQ(0, trace->Count());
  for (int32_t i = 0; i < kMax; ++i) EXPECT_EQ(nullptr, trace->Frame(i));
  EXPECT_EQ("", rttest::DescriptionOf(trace));
}

TEST_F(StackTraceTest, TraceKeepsTheDefaultEqualsAndHash) {
  std::vector<Ref<BackTrace>> traces;
  for (int i = 0; i < 2; ++i) traces.push_back(Ref<BackTrace>::Adopt(TraceAtDepth(0)));
  const Ref<BackTrace>& a = traces[0];
  const Ref<BackTrace>& b = traces[1];
  ASSERT_GE(a->Count(), 2);
  ASSERT_GE(b->Count(), 2);
  EXPECT_EQ(a->Frame(0), b->Frame(0));
  EXPECT_EQ(a->Frame(1), b->Frame(1));
  EXPECT_FALSE(a->Equals(b.get())) << "the same place, yet two objects";
  EXPECT_TRUE(a->Equals(a.get()));
  EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.get())), a->Hash());
}

// ---------------------------------------------------------------------------------------------
// Resolver hooks

std::atomic<const BackTrace*> gTrace{nullptr};
std::atomic<void*> gRefused{nullptr};  // the symbol hook fails for this address
std::atomic<void*> gProcessSeen{nullptr};
std::atomic<int> gSymbolCalls{0};
std::atomic<int> gInside{0};
std::atomic<bool> gOverlap{false};
std::atomic<bool> gLongName{false};

const char* const kFiles[] = {"zero.cpp", "one.cpp", "two.cpp", "three.cpp", "four.cpp"};

int IndexOf(const void* address) {
  const BackTrace* trace = gTrace.load();
  for (int32_t i = 0; i < trace->Count(); ++i)
    if (trace->Frame(i) == address) return i;
  return -1;
}

// Notices a second thread inside a hook while this one is in it.
struct InsideHook {
  InsideHook() {
    if (gInside.fetch_add(1) != 0) gOverlap = true;
    base::YieldThread();  // gives another thread the chance to walk in
  }
  ~InsideHook() { gInside.fetch_sub(1); }
};

bool LookUpSymbol(void* process, void* address, SymbolRecord* symbol) {
  InsideHook inside;
  ++gSymbolCalls;
  gProcessSeen = process;
  if (address == gRefused.load() || IndexOf(address) < 0) return false;
  if (gLongName) {
    std::memset(symbol->name, 'x', sizeof symbol->name);  // no terminator at all
    return true;
  }
  std::snprintf(symbol->name, sizeof symbol->name, "function_%d", IndexOf(address));
  return true;
}

bool LookUpLine(void* process, void* address, LineRecord* line) {
  InsideHook inside;
  gProcessSeen = process;
  const int index = IndexOf(address);
  if (index < 0) return false;
  line->fileName = kFiles[index % 5];
  line->lineNumber = static_cast<uint32_t>(100 + index);
  line->displacement = 0;
  return true;
}

class ResolverTest : public StackTraceTest {
 protected:
  void SetUp() override {
    gRefused = nullptr;
    gProcessSeen = nullptr;
    gSymbolCalls = 0;
    gOverlap = false;
    gLongName = false;
    trace_ = Ref<BackTrace>::Adopt(TraceAtDepth(0));
    gTrace = trace_.get();
  }

  Ref<BackTrace> trace_;
};

TEST_F(ResolverTest, ResolvedFramesGetTheLongLineAndTheOthersTheShortOne) {
  ASSERT_GE(trace_->Count(), 4);
  gRefused = trace_->Frame(1);
  SetSymbolResolver(&LookUpSymbol, &LookUpLine);

  std::string expected;
  for (int32_t i = 0; i < trace_->Count(); ++i) {
    expected += rttest::TraceLineText(i + 1, trace_->Frame(i));
    const int index = IndexOf(trace_->Frame(i));  // the first entry with that address
    if (i != 1) {
      expected += " function_" + std::to_string(index) + " (" + kFiles[index % 5] + ":" +
                  std::to_string(100 + index) + ")";
    }
    expected += "\r\n";
  }
  EXPECT_EQ(expected, rttest::DescriptionOf(trace_));
  EXPECT_EQ(trace_->Count(), gSymbolCalls.load()) << "one symbol lookup per frame";
  EXPECT_EQ(CurrentProcessHandle(), gProcessSeen.load());
}

TEST_F(ResolverTest, SymbolNameIsCutAt255Characters) {
  ASSERT_GE(trace_->Count(), 1);
  gLongName = true;
  SetSymbolResolver(&LookUpSymbol, &LookUpLine);
  const std::string text = rttest::DescriptionOf(trace_);
  const std::string first = text.substr(0, text.find("\r\n"));
  const std::string expected =
      rttest::TraceLineText(1, trace_->Frame(0)) + " " + std::string(255, 'x') + " (zero.cpp:100)";
  EXPECT_EQ(expected, first);
}

TEST_F(ResolverTest, ASingleHookIsNotEnoughForTheLongForm) {
  SetSymbolResolver(&LookUpSymbol, nullptr);
  EXPECT_EQ(ShortDescription(trace_), rttest::DescriptionOf(trace_));
  SetSymbolResolver(nullptr, &LookUpLine);
  EXPECT_EQ(ShortDescription(trace_), rttest::DescriptionOf(trace_));
  SetSymbolResolver(nullptr, nullptr);
  EXPECT_EQ(ShortDescription(trace_), rttest::DescriptionOf(trace_));
}

TEST_F(ResolverTest, HooksAreCalledUnderOneLock) {
  SetSymbolResolver(&LookUpSymbol, &LookUpLine);
  const std::string expected = rttest::DescriptionOf(trace_);
  auto describe = [this, &expected] {
    base::AutoReleaseScope pool;
    for (int round = 0; round < 40; ++round)
      ASSERT_EQ(expected, rttest::DescriptionOf(trace_)) << "round " << round;
  };
  std::thread a = rttest::StartFreshThread(describe);
  std::thread b = rttest::StartFreshThread(describe);
  a.join();
  b.join();
  EXPECT_FALSE(gOverlap.load()) << "two threads were inside the resolver hooks at once";
}

}  // namespace
}  // namespace oxcore::util
