// Monitors beside std::mutex: one thread alone, threads each on an object of its own, and threads
// all on one object. A thread-row operation is one Enter+Exit of every thread (items: pairs).
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/loop.h"
#include "oxcore/thread/monitor.h"

namespace {

using namespace oxcore;

// A distinct object per thread, each on a cache line of its own, handed out in thread start
// order; the thread keeps its own in a thread-local pointer.
template <class T>
class PerThread {
 public:
  explicit PerThread(int threads) : items_(static_cast<std::size_t>(threads)) {}
  T* Next() { return &items_[next_.fetch_add(1) % items_.size()].item; }

 private:
  struct alignas(64) Slot {
    T item{};
  };
  std::vector<Slot> items_;
  std::atomic<std::size_t> next_{0};
};

inline void EnterExit(const void* object) {
  thread::MonitorRecord* record = thread::IOXMonitor::Enter(object);
  oxbench::DoNotOptimize(record);
  thread::IOXMonitor::Exit(record);
}

inline void LockUnlock(std::mutex* mutex) {
  mutex->lock();
  oxbench::ClobberMemory();
  mutex->unlock();
}

void MonitorsOwnObjects(oxbench::Loop& loop, int threads) {
  auto objects = std::make_unique<PerThread<int>>(threads);
  PerThread<int>* source = objects.get();
  loop.SetItemsPerOp(threads, "pairs");
  loop.RunThreads(threads, [source] {
    static thread_local const void* mine = nullptr;
    if (mine == nullptr) mine = source->Next();
    EnterExit(mine);
  });
}

OXBENCH(MutexPair, "std/mutex lock+unlock uncontended", 20000000) {
  auto mutex = std::make_unique<std::mutex>();
  std::mutex* target = mutex.get();
  oxbench::DoNotOptimize(target);
  loop.Run([target] { LockUnlock(target); });
}

OXBENCH(MonitorOwn1, "Monitor/Enter+Exit, 1 thread on an object of its own", 2000000) {
  MonitorsOwnObjects(loop, 1);
}

OXBENCH(MonitorOwn8, "Monitor/Enter+Exit, 8 threads each on an object of its own", 2000000) {
  MonitorsOwnObjects(loop, 8);
}

OXBENCH(MonitorShared8, "Monitor/Enter+Exit, 8 threads on one object", 500000) {
  auto object = std::make_unique<int>(0);
  const void* target = object.get();
  loop.SetItemsPerOp(8, "pairs");
  loop.RunThreads(8, [target] { EnterExit(target); });
}

OXBENCH(MutexShared8, "std/mutex lock+unlock, 8 threads on one mutex", 500000) {
  auto mutex = std::make_unique<std::mutex>();
  std::mutex* target = mutex.get();
  loop.SetItemsPerOp(8, "pairs");
  loop.RunThreads(8, [target] { LockUnlock(target); });
}

}  // namespace
