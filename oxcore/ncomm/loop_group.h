// The event loops of a server, each on a thread of its own, or led by threads of the caller's
// (a worker pool's leaders). New connections go to the loop that holds the fewest (a count the
// loops keep as ports come and go), so that no loop gets more than its share; everything else
// reaches a loop through its Post.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "oxcore/ncomm/event_loop.h"

namespace oxcore::ncomm::detail {

class LoopGroup {
 public:
  // One loop per processor this process may run on, at most 4.
  static int32_t DefaultLoops() noexcept;

  // Creates `loops` loops (at least 1) and, with `threads`, starts their threads (without, the
  // caller runs them). A loop or thread that cannot be made leaves the group smaller; when none
  // can, raises what failed (the OXException family, or OXIllegalState for a thread).
  explicit LoopGroup(int32_t loops, bool threads = true);
  ~LoopGroup();  // Stop
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  int32_t Size() const noexcept { return static_cast<int32_t>(members_.size()); }
  EventLoop& Loop(int32_t index) noexcept { return members_[static_cast<size_t>(index)]->loop; }

  // The loop with the fewest connections, counted as taken at once (Leave gives it back); from
  // any thread.
  int32_t Join() noexcept;
  void Leave(int32_t index) noexcept;
  int32_t Connections(int32_t index) const noexcept;

  // Makes every loop return from Run (RunRound false) and joins the threads, if the group has
  // them. Idempotent. The loops stay (their ports must have been released before).
  void Stop() noexcept;

 private:
  struct Member {
    EventLoop loop;
    std::thread thread;
    std::atomic<int32_t> connections{0};
  };
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace oxcore::ncomm::detail
