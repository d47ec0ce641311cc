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
    threads_.reserve(static_cast<std::size_t>(workers));
  } catch (const std::exception& failure) {
    base::ThrowIllegalState("No worker thread could be started: %s", failure.what());
  }
  for (int32_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception& failure) {
      std::snprintf(reason, sizeof reason, "%s", failure.what());
      break;
    }
  }
  if (threads_.empty()) base::ThrowIllegalState("No worker thread could be started: %s", reason);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(WorkerTask* task) noexcept {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stopping_) {
      queue_.Push(task);
      ++queued_;
      pending_.fetch_add(1, std::memory_order_release);
      // A spinning worker takes it without being woken, one task each: beyond them a sleeper
      // is woken, so that no task waits behind another's run.
      wake = sleeping_ > 0 && queued_ > spinners_.load(std::memory_order_acquire);
      task = nullptr;
    }
  }
  if (task != nullptr)
    task->Drop();
  else if (wake)
    wake_.notify_one();
}

// A worker that has just finished looks for the next task a little while before it sleeps (a
// few at once, so that idle workers do not take the processors): a busy server's tasks then
// reach a worker without the cost and the delay of waking one. Looking pays only while tasks come
// that fast, so the pool keeps a credit: each look that finds a task raises it, each that finds
// none lowers it, and without credit a worker looks only now and then, to find out again.
void WorkerPool::Spin() noexcept {
  const int32_t credit = spinCredit_.load(std::memory_order_relaxed);
  if (credit <= 0 && spinProbe_.fetch_add(1, std::memory_order_relaxed) % kSpinProbe != 0) return;
  if (spinners_.fetch_add(1, std::memory_order_acq_rel) >= kSpinners) {
    spinners_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
  bool found = false;
  for (uint32_t round = 1;; ++round) {
    if (pending_.load(std::memory_order_acquire) > 0) {
      found = true;
      break;
    }
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= end) break;
    std::this_thread::yield();
  }
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  const int32_t next = found ? std::min(credit + 1, kSpinCredit) : std::max(credit - 1, 0);
  spinCredit_.store(next, std::memory_order_relaxed);
}

void WorkerPool::Work() noexcept {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (queue_.Empty() && !stopping_) {
      hold.unlock();
      Spin();
      hold.lock();
    }
    while (queue_.Empty() && !stopping_) {
      ++sleeping_;
      wake_.wait(hold);
      --sleeping_;
    }
    if (stopping_) return;
    WorkerTask* task = queue_.Pop();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    --queued_;
    ++busy_;
    hold.unlock();
    try {
      base::AutoReleaseScope pool;  // may find no memory for itself: the task is dropped then
      task->Run();
    } catch (...) {
      task->Drop();
    }
    hold.lock();
    --busy_;
  }
}

void WorkerPool::Stop() noexcept {
  IntrusiveFifo<WorkerTask, &WorkerTask::nextTask_> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    dropped = queue_.TakeAll();
    queued_ = 0;
    pending_.store(0, std::memory_order_relaxed);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  while (WorkerTask* task = dropped.Pop()) task->Drop();
}

int32_t WorkerPool::Busy() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return busy_;
}

int32_t WorkerPool::Queued() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_;
}

}  // namespace oxcore::ncomm::detail
