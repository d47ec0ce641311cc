// The deadlines of one event loop: a binary min-heap of timers that live in the connections
// themselves, so arming, moving and disarming allocate nothing once the heap has room (Reserve).
// Exact to the clock: a loop that waits until Next() and then takes every expired timer fires
// each one as soon as its wait ends. Not thread-safe: one loop's thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxcore::ncomm::detail {

using LoopClock = std::chrono::steady_clock;

// A deadline owned by its user; armed in at most one heap at a time. Must be disarmed before it
// is destroyed.
struct LoopTimer {
  // What the loop calls when the timer is due; the owner usually derives from LoopTimer and casts.
  void (*fired)(LoopTimer* timer) noexcept = nullptr;
  LoopClock::time_point when{};
  int32_t index = -1;  // its place in the heap; -1 while not armed
  bool Armed() const noexcept { return index >= 0; }
};

class TimerHeap {
 public:
  // Room for `timers` armed at once, so that Arm does not allocate; raises std::bad_alloc.
  void Reserve(std::size_t timers) { heap_.reserve(timers); }

  // Arms `timer` for `when`, or moves it there when armed already. Raises std::bad_alloc only
  // when the heap must grow beyond what was reserved.
  void Arm(LoopTimer* timer, LoopClock::time_point when);
  void Disarm(LoopTimer* timer) noexcept;

  // The earliest armed timer, or null.
  LoopTimer* Next() const noexcept { return heap_.empty() ? nullptr : heap_.front(); }
  // The earliest timer due at `now` (when <= now), disarmed; null when none is due.
  LoopTimer* TakeExpired(LoopClock::time_point now) noexcept;

  std::size_t Size() const noexcept { return heap_.size(); }

 private:
  void Place(std::size_t at, LoopTimer* timer) noexcept;
  void Up(std::size_t at) noexcept;
  void Down(std::size_t at) noexcept;

  std::vector<LoopTimer*> heap_;
};

}  // namespace oxcore::ncomm::detail
