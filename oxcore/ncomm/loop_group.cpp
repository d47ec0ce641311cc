#include "oxcore/ncomm/loop_group.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "oxcore/base/exception.h"
#include "oxcore/ncomm/processors.h"

namespace oxcore::ncomm::detail {

int32_t LoopGroup::DefaultLoops() noexcept { return std::clamp(UsableProcessors(), 1, 4); }

LoopGroup::LoopGroup(int32_t loops, bool threads) {
  loops = std::max(1, loops);
  members_.reserve(static_cast<size_t>(loops));  // so that a started thread always finds its place
  std::exception_ptr failure;                    // of the loop itself
  std::string threadFailure;                     // of its thread
  for (int32_t i = 0; i < loops; ++i) {
    try {
      auto member = std::make_unique<Member>();
      Member* running = member.get();
      try {
        if (threads) member->thread = std::thread([running] { running->loop.Run(); });
      } catch (const std::system_error& error) {
        threadFailure = error.what();
        break;
      }
      members_.push_back(std::move(member));
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (!members_.empty()) return;
  if (failure) std::rethrow_exception(failure);
  base::ThrowIllegalState("No loop thread could be started: %s", threadFailure.c_str());
}

LoopGroup::~LoopGroup() { Stop(); }

int32_t LoopGroup::Join() noexcept {
  int32_t best = 0;
  for (int32_t i = 1; i < Size(); ++i)
    if (Connections(i) < Connections(best)) best = i;
  members_[static_cast<size_t>(best)]->connections.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void LoopGroup::Leave(int32_t index) noexcept {
  members_[static_cast<size_t>(index)]->connections.fetch_sub(1, std::memory_order_relaxed);
}

int32_t LoopGroup::Connections(int32_t index) const noexcept {
  return members_[static_cast<size_t>(index)]->connections.load(std::memory_order_relaxed);
}

void LoopGroup::Stop() noexcept {
  for (auto& member : members_) member->loop.Quit();
  for (auto& member : members_)
    if (member->thread.joinable()) member->thread.join();
}

}  // namespace oxcore::ncomm::detail
