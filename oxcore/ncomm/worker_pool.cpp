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

WorkerPool::WorkerPool(int32_t workers, int32_t leaders, PoolWatch* watch) : watch_(watch) {
  workers = std::max(1, workers);
  leaders = std::max(0, leaders);
  const int32_t threads = workers + leaders;
  char reason[160] = "";  // the failure's own text goes with it
  try {
    sleepers_ = std::make_unique<Sleeper[]>(static_cast<std::size_t>(threads));
    threads_.reserve(static_cast<std::size_t>(threads));
  } catch (const std::exception& failure) {
    base::ThrowIllegalState("No worker thread could be started: %s", failure.what());
  }
  permits_ = workers;
  for (int32_t i = 0; i < threads; ++i) {
    try {
      Sleeper* me = &sleepers_[static_cast<std::size_t>(i)];
      threads_.emplace_back([this, me] { Work(*me); });
    } catch (const std::exception& failure) {
      std::snprintf(reason, sizeof reason, "%s", failure.what());
      break;
    }
  }
  const auto made = static_cast<int32_t>(threads_.size());
  if (made <= leaders) {  // no thread would be left for a handler while every loop is led
    Stop();
    base::ThrowIllegalState("No worker thread could be started: %s", reason);
  }
  // Read by the threads only under lock_ or after a Lead or Submit, which come later.
  permits_ = std::min(workers, made - leaders);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::WakeSleeper(Sleeper& sleeper) noexcept {
  {
    std::lock_guard<std::mutex> hold(sleeper.lock);
    sleeper.woken = true;
  }
  sleeper.wake.notify_one();
}

bool WorkerPool::TakePermit() noexcept {
  int32_t busy = busy_.load(std::memory_order_relaxed);
  while (busy < permits_)
    if (busy_.compare_exchange_weak(busy, busy + 1, std::memory_order_acq_rel)) return true;
  return false;
}

bool WorkerPool::TryTakePermit() noexcept {
  if (tasksStopping_.load(std::memory_order_acquire)) return false;
  return TakePermit();
}

void WorkerPool::ReturnPermit() noexcept {
  const int32_t before = busy_.fetch_sub(1, std::memory_order_seq_cst);
  // Paired with Submit, which queues before it looks for a permit: one of the two sees the other.
  if (pending_.load(std::memory_order_seq_cst) > 0) Dispatch();
  if (before == 1 && tasksStopping_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(lock_);
    drained_.notify_all();
  }
}

WorkerPool::Sleeper* WorkerPool::TakeSleeper() noexcept {
  Sleeper* sleeper = idle_;
  if (sleeper != nullptr) {
    idle_ = sleeper->nextIdle;
    return sleeper;
  }
  return nullptr;
}

WorkerPool::Sleeper* WorkerPool::PassWatch() noexcept {
  Sleeper* next = TakeSleeper();
  watcher_ = next;
  if (next != nullptr) next->watch = true;
  return next;
}

WorkerTask* WorkerPool::TakeNext(bool* permit) noexcept {
  *permit = false;
  if (WorkerTask* lead = leads_.Pop()) {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return lead;
  }
  if (queue_.Empty() || !TakePermit()) return nullptr;
  WorkerTask* task = queue_.Pop();
  pending_.fetch_sub(1, std::memory_order_relaxed);
  --queued_;
  *permit = true;
  return task;
}

// Hands queued tasks to sleeping threads while permits are free: a spinning thread takes one
// task without being woken (one task each), so that no task waits behind another's run.
void WorkerPool::Dispatch() noexcept {
  for (;;) {
    Sleeper* handed = nullptr;
    bool watcher = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (queued_ <= spinners_.load(std::memory_order_acquire)) return;
      handed = TakeSleeper();
      if (handed == nullptr && watcher_ != nullptr) {
        handed = watcher_;  // the last idle thread: the watch goes to the next that is free
        watcher_ = nullptr;
        watcher = true;
      }
      if (handed == nullptr) return;  // a thread that frees takes the task
      bool permit;
      handed->task = TakeNext(&permit);
      handed->permit = permit;
      if (handed->task == nullptr) {  // no permit: back to sleep
        if (watcher) {
          watcher_ = handed;
        } else {
          handed->nextIdle = idle_;
          idle_ = handed;
        }
        return;
      }
      if (watcher) WakeSleeper(*handed);  // the watch is woken under lock_ only
    }
    if (!watcher) WakeSleeper(*handed);  // outside the pool's lock: a system call
  }
}

void WorkerPool::Submit(WorkerTask* task) noexcept {
  if (tasksStopping_.load(std::memory_order_acquire)) {
    task->Drop();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      task = nullptr;
    } else {
      queue_.Push(task);
      ++queued_;
      pending_.fetch_add(1, std::memory_order_seq_cst);
    }
  }
  if (task == nullptr) return;
  Dispatch();
}

void WorkerPool::Lead(WorkerTask* task) noexcept {
  Sleeper* handed = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    handed = TakeSleeper();
    if (handed == nullptr) {
      // Every thread is at work: the first that frees takes it before any queued task.
      leads_.Push(task);
      pending_.fetch_add(1, std::memory_order_release);
      if (watcher_ != nullptr) WakeSleeper(*watcher_);
      return;
    }
    handed->task = task;
    handed->permit = false;
  }
  WakeSleeper(*handed);
}

void WorkerPool::WakeWatch() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (watcher_ != nullptr) WakeSleeper(*watcher_);
}

// A thread that has just finished looks for the next task a little while before it sleeps (a
// few at once, so that idle threads do not take the processors): a busy server's tasks then
// reach a thread without the cost and the delay of waking one (LookFor: pauses, and a yield of
// the processor now and then). Looking pays only while tasks come that fast, so the pool keeps a
// credit: each look that finds a task raises it, each that finds none lowers it, and without
// credit a thread looks only now and then, to find out again.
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

// The watch: while loops run handlers it looks every kWatchMicroseconds; with nothing to watch
// it sleeps until NoteHandler wakes it. A loop it takes over it leads itself (returned in
// me.task), the watch passing to another idle thread. Every wake-up of the watching thread
// happens under lock_, so that once it finds a task handed to it no wake-up is still to come.
void WorkerPool::Watch(Sleeper& me) noexcept {
  bool busy = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(me.lock);
      if (busy)
        me.wake.wait_for(hold, std::chrono::microseconds(kWatchMicroseconds),
                         [&me] { return me.woken; });
      else
        me.wake.wait(hold, [&me] { return me.woken; });
      me.woken = false;
    }
    watchAsleep_.store(false, std::memory_order_relaxed);
    Sleeper* next = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (me.task != nullptr || stopping_ || watcher_ != &me) break;
      if (WorkerTask* queued = leads_.Pop()) {  // a loop to lead, which found no idle thread
        pending_.fetch_sub(1, std::memory_order_relaxed);
        me.task = queued;
        me.permit = false;
        next = PassWatch();
      }
    }
    if (me.task != nullptr) {
      if (next != nullptr) WakeSleeper(*next);
      break;
    }
    WorkerTask* lead = watch_->Look(&busy);
    if (lead == nullptr && !busy) {
      // Paired with NoteHandler: a handler that starts now either is seen by this second look
      // or finds the flag and wakes the watch.
      watchAsleep_.store(true, std::memory_order_seq_cst);
      lead = watch_->Look(&busy);
      if (lead != nullptr || busy) watchAsleep_.store(false, std::memory_order_relaxed);
    }
    bool done;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (me.task != nullptr) {  // handed a task meanwhile: the loop goes to the next free thread
        if (lead != nullptr) {
          leads_.Push(lead);
          pending_.fetch_add(1, std::memory_order_release);
          next = TakeSleeper();
          if (next != nullptr) {
            next->task = leads_.Pop();
            pending_.fetch_sub(1, std::memory_order_relaxed);
            next->permit = false;
          }
        }
      } else if (lead != nullptr) {
        me.task = lead;
        me.permit = false;
        if (watcher_ == &me) next = PassWatch();
      }
      done = me.task != nullptr || stopping_;
    }
    if (next != nullptr) WakeSleeper(*next);
    if (done) break;
  }
  watchAsleep_.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(me.lock);
  me.woken = false;  // a wake-up of the watch that this thread no longer needs
}

void WorkerPool::Run(WorkerTask* task, bool permit) noexcept {
  if (!permit) {  // a loop's lead, which must run whatever memory there is; its calls have pools
    task->Run();
    return;
  }
  try {
    base::AutoReleaseScope pool;  // may find no memory for itself: the task is dropped then
    task->Run();
  } catch (...) {
    task->Drop();
  }
  if (permit) ReturnPermit();
}

void WorkerPool::Work(Sleeper& me) noexcept {
  for (;;) {
    WorkerTask* task = nullptr;
    bool permit = false;
    bool watching = false;
    // One trip through the pool's lock per task where none waits: a look at the queue only
    // when it holds tasks, then the look and the move to the idle threads in one.
    if (pending_.load(std::memory_order_acquire) > 0) {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      task = TakeNext(&permit);
    }
    if (task == nullptr) {
      Spin();
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      task = TakeNext(&permit);
      if (task == nullptr) {
        me.task = nullptr;
        me.watch = false;
        if (watch_ != nullptr && watcher_ == nullptr) {
          watcher_ = &me;
          watching = true;
        } else {
          me.nextIdle = idle_;
          idle_ = &me;
        }
      }
    }
    if (task == nullptr) {
      if (watching) {
        Watch(me);
      } else {  // idle: a task, the watch or the pool's end comes with a wake-up
        std::unique_lock<std::mutex> hold(me.lock);
        me.wake.wait(hold, [&me] { return me.woken; });
        me.woken = false;
      }
      bool watch;
      {
        std::lock_guard<std::mutex> hold(lock_);
        task = me.task;  // written before the wake-up
        permit = me.permit;
        me.task = nullptr;
        watch = me.watch;
        me.watch = false;
        if (task == nullptr && stopping_) return;
      }
      if (task == nullptr) {
        if (watch) {
          Watch(me);  // watcher_ is this thread already
          std::lock_guard<std::mutex> hold(lock_);
          task = me.task;
          permit = me.permit;
          me.task = nullptr;
          if (task == nullptr && stopping_) return;
        }
        if (task == nullptr) continue;
      }
    }
    Run(task, permit);
  }
}

void WorkerPool::StopTasks() noexcept {
  IntrusiveFifo<WorkerTask, &WorkerTask::nextTask_> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasksStopping_.store(true, std::memory_order_release);
    dropped = queue_.TakeAll();
    pending_.fetch_sub(queued_, std::memory_order_relaxed);
    queued_ = 0;
  }
  while (WorkerTask* task = dropped.Pop()) task->Drop();
  std::unique_lock<std::mutex> hold(lock_);
  drained_.wait(hold, [this] { return busy_.load(std::memory_order_acquire) == 0; });
}

void WorkerPool::Stop() noexcept {
  if (threads_.empty()) return;
  StopTasks();
  Sleeper* idle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    idle = idle_;
    idle_ = nullptr;
    if (watcher_ != nullptr) WakeSleeper(*watcher_);
    watcher_ = nullptr;
  }
  while (idle != nullptr) {
    Sleeper* next = idle->nextIdle;  // read before the wake: the sleeper may return at once
    WakeSleeper(*idle);
    idle = next;
  }
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

int32_t WorkerPool::Busy() const noexcept { return busy_.load(std::memory_order_relaxed); }

int32_t WorkerPool::Queued() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_;
}

}  // namespace oxcore::ncomm::detail
