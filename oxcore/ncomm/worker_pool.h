// A fixed set of threads that lead the server's event loops and run its handlers, so that a slow
// or blocking handler never holds up a loop. At most `workers` tasks run at once (each holds a
// permit); the pool has `leaders` threads more, so that however many handlers block, threads are
// left to lead every loop. A loop's leader runs the handlers of the records it reads itself,
// holding a permit, and leaves the loop meanwhile; should a handler keep it long, the pool's
// watch (one idle thread, looking now and then) takes the loop over and leads it, and the old
// leader, once its handler returns, goes back to the pool. Tasks wait in the order they were
// submitted while every permit is taken; a task hands its result back to its loop itself
// (EventLoop::Post). The queue lives in the tasks, so submitting allocates nothing and cannot
// fail. Each task runs inside an autorelease pool of its own.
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

// What the pool's watch looks at: the loops whose leaders run handlers.
class PoolWatch {
 public:
  // On the watching thread, now and then: a loop for this thread to lead (the task that leads
  // it, run at once without a permit), or null. `*busy` false: nothing needs watching until
  // WakeWatch.
  virtual WorkerTask* Look(bool* busy) noexcept = 0;

 protected:
  ~PoolWatch() = default;
};

class WorkerPool {
 public:
  // Twice the processors this process may run on, at least 4.
  static int32_t DefaultWorkers() noexcept;
  // How often the watch looks while loops run handlers: a handler that keeps its loop about
  // this long (at most twice as long) loses the loop to another thread.
  static constexpr int32_t kWatchMicroseconds = 1000;

  // Starts `workers` + `leaders` threads (at least 1 worker), `workers` permits. A thread that
  // cannot be made leaves the pool smaller (the leaders first); when no worker can be made,
  // raises OXIllegalState with the reason.
  // `watch` (if any) is looked at by an idle thread while the pool runs.
  explicit WorkerPool(int32_t workers, int32_t leaders = 0, PoolWatch* watch = nullptr);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` behind those waiting, to run within a permit; after StopTasks the task is
  // dropped at once.
  void Submit(WorkerTask* task) noexcept;
  // Runs `task`, which leads a loop, on an idle thread without a permit, before any queued task
  // (there is always one, soon: see above). Its Run returns once the thread leads no more.
  void Lead(WorkerTask* task) noexcept;
  // A permit for a handler the calling thread runs itself, if one is free; ReturnPermit after.
  bool TryTakePermit() noexcept;
  void ReturnPermit() noexcept;
  // A leader about to run a handler: wakes the watch if it sleeps without looking.
  void NoteHandler() noexcept {
    if (watchAsleep_.load(std::memory_order_seq_cst)) WakeWatch();
  }
  // Makes the watch look now (a handler that needs its loop soon).
  void WakeWatch() noexcept;

  // Drops every queued task and waits for the running ones (every permit) to return; the leaders
  // go on leading. Not to be called from a task. Idempotent.
  void StopTasks() noexcept;
  // StopTasks, then waits for every leader to return and ends the threads. Idempotent.
  void Stop() noexcept;

  int32_t Workers() const noexcept { return permits_; }
  // Permits taken: tasks running, and handlers leaders run.
  int32_t Busy() const noexcept;
  int32_t Queued() const noexcept;

 private:
  // A thread's own wake-up: Submit hands a task straight to a sleeping thread and wakes that one
  // alone, so that waking never makes the threads contend for one lock.
  struct Sleeper {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;           // lock
    WorkerTask* task = nullptr;   // the pool's lock_ until woken
    bool permit = false;          // lock_: the task holds a permit
    bool watch = false;           // lock_: made the watch
    Sleeper* nextIdle = nullptr;  // lock_
  };

  void Work(Sleeper& me) noexcept;
  void Watch(Sleeper& me) noexcept;
  void Spin() noexcept;
  bool TakePermit() noexcept;
  // Under lock_: the next task for a thread that is free, and whether it holds a permit.
  WorkerTask* TakeNext(bool* permit) noexcept;
  // Under lock_: the watch goes to an idle thread (made the watch, to wake), if there is one.
  Sleeper* PassWatch() noexcept;
  // Under lock_: a sleeper to hand a task to, the watch last; null when none.
  Sleeper* TakeSleeper() noexcept;
  void Dispatch() noexcept;  // hands queued tasks to sleepers while permits are free
  void Run(WorkerTask* task, bool permit) noexcept;
  static void WakeSleeper(Sleeper& sleeper) noexcept;

  static constexpr int32_t kSpinners = 2;           // workers that look before they sleep
  static constexpr int32_t kSpinMicroseconds = 50;  // how long each looks
  static constexpr int32_t kSpinCredit = 8;         // the most looks a run of finds earns
  static constexpr uint32_t kSpinProbe = 16;        // without credit, one look in so many

  int32_t permits_ = 0;
  mutable std::mutex lock_;
  std::condition_variable drained_;                          // busy_ fell to 0 while stopping
  IntrusiveFifo<WorkerTask, &WorkerTask::nextTask_> queue_;  // lock_
  IntrusiveFifo<WorkerTask, &WorkerTask::nextTask_> leads_;  // lock_: leading, before any task
  int32_t queued_ = 0;                                       // lock_
  Sleeper* idle_ = nullptr;     // lock_: sleeping threads, the last to sleep first (its cache warm)
  Sleeper* watcher_ = nullptr;  // lock_: the idle thread that watches, if any
  PoolWatch* watch_ = nullptr;
  std::atomic<bool> watchAsleep_{false};  // the watch sleeps without looking
  std::atomic<int32_t> busy_{0};          // permits taken
  std::atomic<int32_t> pending_{0};       // tasks queued, for the spinning workers
  std::atomic<int32_t> spinners_{0};
  std::atomic<int32_t> spinCredit_{kSpinCredit};
  std::atomic<uint32_t> spinProbe_{0};
  std::atomic<bool> tasksStopping_{false};  // Submit drops
  bool stopping_ = false;                   // lock_: the threads end
  std::unique_ptr<Sleeper[]> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace oxcore::ncomm::detail
