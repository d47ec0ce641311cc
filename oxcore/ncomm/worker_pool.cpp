#include "oxcore/ncomm/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/ncomm/processors.h"

namespace oxcore::ncomm::detail {

int32_t WorkerPool::DefaultWorkers() noexcept {
  return std::max(4, 2 * UsableProcessors());
}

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
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stopping_) {
      queue_.Push(task);
      ++queued_;
      task = nullptr;
    }
  }
  if (task != nullptr)
    task->Drop();
  else
    wake_.notify_one();
}

void WorkerPool::Work() noexcept {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !queue_.Empty(); });
    if (stopping_) return;
    WorkerTask* task = queue_.Pop();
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
