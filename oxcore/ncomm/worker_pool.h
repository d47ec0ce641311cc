// A fixed set of worker threads that run the server's handlers, so that a slow or blocking
// handler never holds up an event loop. Tasks wait in the order they were submitted while every
// worker is busy; a task hands its result back to its loop itself (EventLoop::Post). The queue
// lives in the tasks, so submitting allocates nothing and cannot fail. Each task runs inside an
// autorelease pool of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxcore/ncomm/loop_support.h"

namespace oxcore::ncomm::detail {

class WorkerTask {
 public:
  // Runs on a worker thread.
  virtual void Run() noexcept = 0;
  // Called instead of Run for a task still queued when the pool stops (on the stopping thread),
  // or on its worker when there is no memory for the task's pool.
  virtual void Drop() noexcept = 0;

 protected:
  ~WorkerTask() = default;

 private:
  friend class WorkerPool;
  WorkerTask* nextTask_ = nullptr;
};

class WorkerPool {
 public:
  // Twice the processors this process may run on, at least 4.
  static int32_t DefaultWorkers() noexcept;

  // Starts `workers` threads (at least 1). A thread that cannot be made leaves the pool smaller;
  // when none can be made, raises OXIllegalState with the reason.
  explicit WorkerPool(int32_t workers);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` behind those waiting; after Stop the task is dropped at once.
  void Submit(WorkerTask* task) noexcept;

  // Drops every queued task, waits for the running ones to return and ends the threads. Not to be
  // called from a task. Idempotent.
  void Stop() noexcept;

  int32_t Workers() const noexcept { return static_cast<int32_t>(threads_.size()); }
  int32_t Busy() const noexcept;
  int32_t Queued() const noexcept;

 private:
  // A worker's own wake-up: Submit hands a task straight to a sleeping worker and wakes that one
  // alone, so that waking never makes the workers contend for one lock.
  struct Sleeper {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;           // lock
    WorkerTask* task = nullptr;   // the pool's lock_ until woken; null: the pool stops
    Sleeper* nextIdle = nullptr;  // lock_
  };

  void Work(Sleeper& me) noexcept;
  void Spin() noexcept;
  WorkerTask* TakeQueued() noexcept;  // under lock_
  static void WakeSleeper(Sleeper& sleeper) noexcept;

  static constexpr int32_t kSpinners = 2;           // workers that look before they sleep
  static constexpr int32_t kSpinMicroseconds = 50;  // how long each looks
  static constexpr int32_t kSpinCredit = 8;         // the most looks a run of finds earns
  static constexpr uint32_t kSpinProbe = 16;        // without credit, one look in so many

  mutable std::mutex lock_;
  IntrusiveFifo<WorkerTask, &WorkerTask::nextTask_> queue_;  // lock_
  int32_t queued_ = 0;                                       // lock_
  Sleeper* idle_ = nullptr;  // lock_: sleeping workers, the last to sleep first (its cache warm)
  std::atomic<int32_t> busy_{0};
  std::atomic<int32_t> pending_{0};  // tasks queued, for the spinning workers
  std::atomic<int32_t> spinners_{0};
  std::atomic<int32_t> spinCredit_{kSpinCredit};
  std::atomic<uint32_t> spinProbe_{0};
  bool stopping_ = false;  // lock_
  std::unique_ptr<Sleeper[]> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace oxcore::ncomm::detail
