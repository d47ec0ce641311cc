#include "oxcore/ncomm/loop_timers.h"

namespace oxcore::ncomm::detail {

void TimerHeap::Place(std::size_t at, LoopTimer* timer) noexcept {
  heap_[at] = timer;
  timer->index = static_cast<int32_t>(at);
}

void TimerHeap::Up(std::size_t at) noexcept {
  LoopTimer* timer = heap_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!(timer->when < heap_[parent]->when)) break;
    Place(at, heap_[parent]);
    at = parent;
  }
  Place(at, timer);
}

void TimerHeap::Down(std::size_t at) noexcept {
  LoopTimer* timer = heap_[at];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    if (child + 1 < size && heap_[child + 1]->when < heap_[child]->when) ++child;
    if (!(heap_[child]->when < timer->when)) break;
    Place(at, heap_[child]);
    at = child;
  }
  Place(at, timer);
}

void TimerHeap::Arm(LoopTimer* timer, LoopClock::time_point when) {
  if (!timer->Armed()) {
    heap_.push_back(timer);  // the only step that may raise: nothing has changed yet
    timer->when = when;
    Up(heap_.size() - 1);
    return;
  }
  const bool earlier = when < timer->when;
  timer->when = when;
  if (earlier)
    Up(static_cast<std::size_t>(timer->index));
  else
    Down(static_cast<std::size_t>(timer->index));
}

void TimerHeap::Disarm(LoopTimer* timer) noexcept {
  if (!timer->Armed()) return;
  const auto at = static_cast<std::size_t>(timer->index);
  LoopTimer* last = heap_.back();
  heap_.pop_back();
  timer->index = -1;
  if (last == timer) return;
  Place(at, last);
  Up(at);
  Down(static_cast<std::size_t>(last->index));
}

LoopTimer* TimerHeap::TakeExpired(LoopClock::time_point now) noexcept {
  if (heap_.empty() || now < heap_.front()->when) return nullptr;
  LoopTimer* timer = heap_.front();
  Disarm(timer);
  return timer;
}

}  // namespace oxcore::ncomm::detail
