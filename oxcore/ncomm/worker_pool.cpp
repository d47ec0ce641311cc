#include "oxcore/ncomm/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/ncomm/processors.h"

namespace oxcore::ncomm::detail {

int32_t WorkerPool::DefaultWorkers() noexcept { return std::max(4, 2 * UsableProcessors()); }

WorkerPool::WorkerPool(int32_t workers) {
  workers = std::max(1, workers);
  char reason[160] = "";  // the failure's own text goes with it
  try {
    sleepers_ = std::make_unique<Sleeper[]>(static_cast<std::size_t>(workers));
    threads_.reserve(static_cast<std::size_t>(workers));
  } catch (const std::exception& failure) {
    base::ThrowIllegalState("No worker thread could be started: %s", failure.what());
  }
  for (int32_t i = 0; i < workers; ++i) {
    try {
      Sleeper* me = &sleepers_[static_cast<std::size_t>(i)];
      threads_.emplace_back([this, me] { Work(*me); });
    } catch (const std::exception& failure) {
      std::snprintf(reason, sizeof reason, "%s", failure.what());
      break;
    }
  }
  if (threads_.empty()) base::ThrowIllegalState("No worker thread could be started: %s", reason);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::WakeSleeper(Sleeper& sleeper) noexcept {
  {
    std::lock_guard<std::mutex> hold(sleeper.lock);
    sleeper.woken = true;
  }
  sleeper.wake.notify_one();
}

void WorkerPool::Submit(WorkerTask* task) noexcept {
  Sleeper* handed = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stopping_) {
      // A spinning worker takes a queued task without being woken, one task each: beyond them
      // the task goes straight to a sleeper, so that no task waits behind another's run.
      if (idle_ != nullptr && queued_ >= spinners_.load(std::memory_order_acquire)) {
        handed = idle_;
        idle_ = handed->nextIdle;
        handed->task = task;
      } else {
        queue_.Push(task);
        ++queued_;
        pending_.fetch_add(1, std::memory_order_release);
      }
      task = nullptr;
    }
  }
  if (task != nullptr)
    task->Drop();
  else if (handed != nullptr)
    WakeSleeper(*handed);  // outside the pool's lock: a system call
}

WorkerTask* WorkerPool::TakeQueued() noexcept {
  WorkerTask* task = queue_.Pop();
  if (task != nullptr) {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    --queued_;
  }
  return task;
}

// A worker that has just finished looks for the next task a little while before it sleeps (a
// few at once, so that idle workers do not take the processors): a busy server's tasks then
// reach a worker without the cost and the delay of waking one (LookFor: pauses, and a yield of
// the processor now and then). Looking pays only while tasks come that fast, so the pool keeps a
// credit: each look that finds a task raises it, each that finds none lowers it, and without
// credit a worker looks only now and then, to find out again.
void WorkerPool::Spin() noexcept {
  const int32_t credit = spinCredit_.load(std::memory_order_relaxed);
  if (credit <= 0 && spinProbe_.fetch_add(1, std::memory_order_relaxed) % kSpinProbe != 0) return;
  if (spinners_.fetch_add(1, std::memory_order_acq_rel) >= kSpinners) {
    spinners_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  const bool found =
      LookFor(kSpinMicroseconds, [this] { return pending_.load(std::memory_order_acquire) > 0; });
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  const int32_t next = found ? std::min(credit + 1, kSpinCredit) : std::max(credit - 1, 0);
  spinCredit_.store(next, std::memory_order_relaxed);
}

void WorkerPool::Work(Sleeper& me) noexcept {
  for (;;) {
    WorkerTask* task = nullptr;
    // One trip through the pool's lock per task where none waits: a look at the queue only
    // when it holds tasks, then the look and the move to the idle workers in one.
    if (pending_.load(std::memory_order_acquire) > 0) {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      task = TakeQueued();
    }
    if (task == nullptr) {
      Spin();
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      task = TakeQueued();
      if (task == nullptr) {
        me.task = nullptr;
        me.nextIdle = idle_;
        idle_ = &me;
      }
    }
    if (task == nullptr) {  // idle: Submit hands the next task over, Stop hands none
      std::unique_lock<std::mutex> hold(me.lock);
      me.wake.wait(hold, [&me] { return me.woken; });
      me.woken = false;
      hold.unlock();
      task = me.task;  // written before woken was set
      if (task == nullptr) return;
    }
    busy_.fetch_add(1, std::memory_order_relaxed);
    try {
      base::AutoReleaseScope pool;  // may find no memory for itself: the task is dropped then
      task->Run();
    } catch (...) {
      task->Drop();
    }
    busy_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void WorkerPool::Stop() noexcept {
  IntrusiveFifo<WorkerTask, &WorkerTask::nextTask_> dropped;
  Sleeper* idle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    dropped = queue_.TakeAll();
    queued_ = 0;
    pending_.store(0, std::memory_order_relaxed);
    idle = idle_;
    idle_ = nullptr;
  }
  while (idle != nullptr) {
    Sleeper* next = idle->nextIdle;  // read before the wake: the sleeper may return at once
    WakeSleeper(*idle);
    idle = next;
  }
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  while (WorkerTask* task = dropped.Pop()) task->Drop();
}

int32_t WorkerPool::Busy() const noexcept { return busy_.load(std::memory_order_relaxed); }

int32_t WorkerPool::Queued() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_;
}

}  // namespace oxcore::ncomm::detail
