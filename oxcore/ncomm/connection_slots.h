// The slots of a server's connections, kept so that admitting a client costs constant time:
// counts per phase and two lists in the order connections entered their phase, the connections
// that wait (still opening, or idle between calls) and those whose record is arriving. The
// longest waiting connection is the head of the first list, the oldest record the head of the
// second; nothing is ever scanned. The links live in the connections, so the table allocates
// nothing. Not thread-safe: its user holds one lock around each step (a few pointer moves; no
// system call or log write belongs inside it).
#pragma once

#include <chrono>
#include <cstdint>

namespace oxcore::ncomm::detail {

enum class SlotPhase : uint8_t {
  kOpening,    // stream tag and handshake
  kIdle,       // between calls, no byte of the next record yet
  kReceiving,  // a record has started to arrive
  kCalling,    // a call is being answered
  kFree,       // not in the table
};

// A connection's place in the table; owned by the connection, removed before it is destroyed.
struct SlotLink {
  SlotLink* previous = nullptr;
  SlotLink* next = nullptr;
  SlotPhase phase = SlotPhase::kFree;
  std::chrono::steady_clock::time_point since{};  // when it entered its phase
};

class SlotTable {
 public:
  // Puts `link` into `phase` as of `now` (from kFree: takes a slot); it becomes the newest of
  // that phase's list.
  void Enter(SlotLink* link, SlotPhase phase, std::chrono::steady_clock::time_point now) noexcept;
  // Gives the slot back; a free link stays free.
  void Remove(SlotLink* link) noexcept;

  // The connection that has waited longest (opening or idle), or null.
  SlotLink* LongestWaiting() const noexcept { return waiting_.head; }
  // The connection whose record started arriving longest ago, or null.
  SlotLink* OldestReceiving() const noexcept { return receiving_.head; }
  // The next younger connection of the same list, or null (to look past a head that does not
  // qualify; the lists are ordered by `since`).
  static SlotLink* Younger(const SlotLink* link) noexcept { return link->next; }

  int32_t Count(SlotPhase phase) const noexcept { return counts_[static_cast<int>(phase)]; }
  // The slots taken: every phase but kFree.
  int32_t Taken() const noexcept { return taken_; }

 private:
  struct List {
    SlotLink* head = nullptr;
    SlotLink* tail = nullptr;
  };
  List* ListOf(SlotPhase phase) noexcept;
  static void Append(List& list, SlotLink* link) noexcept;
  static void Unlink(List& list, SlotLink* link) noexcept;

  List waiting_;
  List receiving_;
  int32_t counts_[4] = {0, 0, 0, 0};
  int32_t taken_ = 0;
};

}  // namespace oxcore::ncomm::detail
