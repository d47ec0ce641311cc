#include "oxcore/ncomm/event_loop.h"

#include <chrono>
#include <cmath>

#include "oxcore/ncomm/processors.h"

namespace oxcore::ncomm::detail {

void EventLoop::Post(LoopTask* task) noexcept {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(postLock_);
    posted_.Push(task);
    hasPosted_.store(true, std::memory_order_release);
    // A loop at work looks at its tasks before it waits again: only a waiting one is woken.
    wake = waiting_ && !wakePending_;
    wakePending_ = wakePending_ || wake;
  }
  if (wake) Wake();  // outside the lock: a system call
}

void EventLoop::Quit() noexcept {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(postLock_);
    quit_ = true;
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (wake) Wake();
}

void EventLoop::RunPosted() noexcept {
  IntrusiveFifo<LoopTask, &LoopTask::nextTask_> tasks;
  {
    std::lock_guard<std::mutex> hold(postLock_);
    tasks = posted_.TakeAll();
    hasPosted_.store(false, std::memory_order_relaxed);
    wakePending_ = false;
  }
  while (LoopTask* task = tasks.Pop()) task->RunOnLoop();  // unlinked first: it may be gone after
}

void EventLoop::FireTimers() noexcept {
  const LoopClock::time_point now = LoopClock::now();
  while (LoopTimer* timer = timers_.TakeExpired(now))
    if (timer->fired != nullptr) timer->fired(timer);
}

// Up to the next timer, rounded up to whole milliseconds so that a wait never ends before the
// deadline it serves.
int32_t EventLoop::WaitMilliseconds(double maxWaitSeconds) const noexcept {
  double wait = maxWaitSeconds;  // negative: without limit
  if (const LoopTimer* next = timers_.Next()) {
    const double due = std::chrono::duration<double>(next->when - LoopClock::now()).count();
    wait = wait < 0 || due < wait ? (due > 0 ? due : 0) : wait;
  }
  if (wait < 0) return -1;
  const double milliseconds = std::ceil(wait * 1000.0);
  return milliseconds > 86400000.0 ? 86400000 : static_cast<int32_t>(milliseconds);
}

void EventLoop::RunOnce(double maxWaitSeconds) noexcept {
  if (expected_ > 0 && !hasPosted_.load(std::memory_order_acquire)) {
    // An answer is on its way: it usually comes sooner than a wake-up would.
    LookFor(kPostLookMicroseconds, [this] { return hasPosted_.load(std::memory_order_acquire); });
  }
  bool posted;
  {
    std::lock_guard<std::mutex> hold(postLock_);
    posted = !posted_.Empty() || quit_;
    waiting_ = !posted;
  }
  Wait(posted ? 0 : WaitMilliseconds(maxWaitSeconds));
  {
    std::lock_guard<std::mutex> hold(postLock_);
    waiting_ = false;
  }
  RunPosted();
  FireTimers();
}

bool EventLoop::RunRound() noexcept {
  RunOnce(-1);
  std::lock_guard<std::mutex> hold(postLock_);
  if (!quit_) return true;
  quit_ = false;
  return false;
}

void EventLoop::Run() noexcept {
  while (RunRound()) {
  }
}

}  // namespace oxcore::ncomm::detail
