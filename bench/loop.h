// The benchmark bodies' view of a measurement. Every body is written once against Loop and runs
// unchanged under Google Benchmark (gbench_main.cpp) and under the portable harness
// (harness.h), which is the only driver on the Win32 build.
//
//   OXBENCH(RetainRelease, "Object/Retain+Release counted", 20000000) {
//     Ref<IOXType> object = ...;                  // setup: not timed, not counted
//     loop.ExpectAllocsPerOp(0);
//     loop.Run([&] { Retain(object.get()); Release(object.get()); });
//   }
//
// Run times `op` over the iterations the driver asks for and counts, on the calling thread
// across all of them, the library's heap allocations (base::HeapAllocationCount) and the calls
// of the global operator new (which the library's count does not see; new_counter.cpp). The
// driver reports time, allocations and operator new calls per operation. The op is inlined into
// the timed loop; the driver is consulted once per batch only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/base/allocators.h"

namespace oxbench {

// Calls of the global operator new on the calling thread so far.
uint64_t OperatorNewCount() noexcept;

// Keeps the compiler from dropping a computation whose result is otherwise unused.
template <class T>
inline void DoNotOptimize(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

// What a driver does for Loop: hands out batches of iterations. The first call starts the clock,
// the call that returns 0 stops it.
class Driver {
 public:
  virtual uint64_t NextBatch() = 0;

 protected:
  ~Driver() = default;
};

// What one run of a body measured.
struct Measurement {
  bool ran = false;  // Run was called
  uint64_t iterations = 0;
  uint64_t allocations = 0;  // library heap allocations on this thread during the timed loop
  uint64_t newCalls = 0;     // global operator new calls on this thread during the timed loop
  double itemsPerOp = 0;     // throughput in items (0: none)
  const char* itemUnit = "items";
  double bytesPerOp = 0;  // throughput in bytes (0: none)
  bool hasGoal = false;   // an allocation goal was set (for both counts together)
  double goalPerOp = 0;
  std::string note;   // a short remark for the table
  std::string error;  // non-empty: the benchmark could not run

  // True when the goal is set and the measured allocations differ from it.
  bool MissedGoal() const {
    if (!hasGoal || !ran || iterations == 0) return false;
    const double expected = goalPerOp * static_cast<double>(iterations);
    const double got = static_cast<double>(allocations + newCalls);
    return got < expected - 0.5 || got > expected + 0.5;
  }
  double AllocsPerOp() const {
    return iterations == 0 ? 0 : static_cast<double>(allocations) / static_cast<double>(iterations);
  }
  double NewCallsPerOp() const {
    return iterations == 0 ? 0 : static_cast<double>(newCalls) / static_cast<double>(iterations);
  }
};

class Loop {
 public:
  explicit Loop(Driver& driver) noexcept : driver_(driver) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `op` for every iteration the driver hands out. Call exactly once per body.
  template <class Op>
  void Run(Op&& op) {
    const uint64_t newBefore = OperatorNewCount();
    const uint64_t before = oxcore::base::HeapAllocationCount();
    uint64_t total = 0;
    while (const uint64_t batch = driver_.NextBatch()) {
      for (uint64_t i = 0; i < batch; ++i) op();
      total += batch;
    }
    const uint64_t after = oxcore::base::HeapAllocationCount();
    const uint64_t newAfter = OperatorNewCount();
    result_.ran = true;
    result_.iterations = total;
    result_.allocations = after - before;
    result_.newCalls = newAfter - newBefore;
  }

  // Runs `op` on `threads` threads at once, each for every iteration the driver hands out: the
  // time per operation is then the time one thread takes per operation while all of them
  // contend. The threads are started and waiting before the clock starts; only the calling
  // thread's allocations are counted.
  template <class Op>
  void RunThreads(int threads, Op&& op) {
    uint64_t total = 0;
    bool first = true;
    uint64_t n = 0;
    for (;;) {
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      // The calling thread sleeps while the workers run, so that it takes no processor from them
      // or from the threads they call; the last worker done wakes it.
      std::mutex doneLock;
      std::condition_variable allDone;
      int done = 0;
      std::vector<std::thread> workers;
      workers.reserve(static_cast<std::size_t>(threads));
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          ready.fetch_add(1);
          while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
          for (uint64_t i = 0; i < n; ++i) op();
          std::lock_guard<std::mutex> hold(doneLock);
          if (++done == threads) allDone.notify_one();
        });
      }
      while (ready.load() != threads) std::this_thread::yield();
      if (first) {
        n = driver_.NextBatch();  // starts the clock
        first = false;
      }
      go.store(true, std::memory_order_release);
      // The clock stops when the last worker is done, before the threads are joined (a thread's
      // exit is slow under Wine and is no part of the operation).
      {
        std::unique_lock<std::mutex> hold(doneLock);
        allDone.wait(hold, [&] { return done == threads; });
      }
      const uint64_t finished = n;
      if (finished != 0) {
        total += finished;
        n = driver_.NextBatch();  // stops the clock when it returns 0
      }
      for (std::thread& worker : workers) worker.join();
      if (finished == 0 || n == 0) break;
    }
    result_.ran = true;
    result_.iterations = total;
  }

  // Each operation processes `count` items (shown as items per second, named by `unit`).
  void SetItemsPerOp(double count, const char* unit = "items") {
    result_.itemsPerOp = count;
    result_.itemUnit = unit;
  }
  // Each operation processes `count` bytes (shown as bytes per second).
  void SetBytesPerOp(double count) { result_.bytesPerOp = count; }
  // The library promises this many heap allocations per operation (library allocations and
  // operator new calls together); the table marks a miss.
  void ExpectAllocsPerOp(double count) {
    result_.hasGoal = true;
    result_.goalPerOp = count;
  }
  void SetNote(std::string note) { result_.note = std::move(note); }
  // The benchmark cannot run here; the body returns without calling Run.
  void Fail(std::string why) { result_.error = std::move(why); }

  Measurement& Result() noexcept { return result_; }

 private:
  Driver& driver_;
  Measurement result_;
};

using Body = void (*)(Loop& loop);

struct Benchmark {
  const char* name;
  uint64_t iterations;  // the harness's fixed iteration count for this body
  Body body;
};

// Every registered benchmark, sorted by name.
const std::vector<Benchmark>& Benchmarks();

// Runs a body with `driver`, turning an escaping exception into Fail.
Measurement RunBody(const Benchmark& benchmark, Driver& driver);

struct Registration {
  Registration(const char* name, uint64_t iterations, Body body);
};

}  // namespace oxbench

// Defines and registers a body: OXBENCH(Function, "Group/Name", harnessIterations) { ... }
// The body sees `oxbench::Loop& loop`.
#define OXBENCH(function, name, iterations)                                                 \
  static void function(::oxbench::Loop& loop);                                              \
  static const ::oxbench::Registration function##Registration{name, iterations, &function}; \
  static void function(::oxbench::Loop& loop)
