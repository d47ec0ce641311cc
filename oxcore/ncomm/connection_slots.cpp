/*
 * Keeps each link's phase, the counts and the two lists in step as connections change phase. Enter
 * takes the link out through Remove before it files it anew, and Remove finds the old list by
 * link->phase, so that field must change only here. A calling link is counted but stands in no
 * list.
 */
#include "oxcore/ncomm/connection_slots.h"

namespace oxcore::ncomm::detail {

SlotTable::List* SlotTable::ListOf(SlotPhase phase) noexcept {
  switch (phase) {
    case SlotPhase::kOpening:
    case SlotPhase::kIdle:
      return &waiting_;
    case SlotPhase::kReceiving:
      return &receiving_;
    default:
      return nullptr;
  }
}

void SlotTable::Append(List& list, SlotLink* link) noexcept {
  link->previous = list.tail;
  link->next = nullptr;
  if (list.tail != nullptr)
    list.tail->next = link;
  else
    list.head = link;
  list.tail = link;
}

void SlotTable::Unlink(List& list, SlotLink* link) noexcept {
  if (link->previous != nullptr)
    link->previous->next = link->next;
  else
    list.head = link->next;
  if (link->next != nullptr)
    link->next->previous = link->previous;
  else
    list.tail = link->previous;
  link->previous = link->next = nullptr;
}

void SlotTable::Enter(SlotLink* link, SlotPhase phase,
                      std::chrono::steady_clock::time_point now) noexcept {
  Remove(link);
  // kFree has the value 4, one past the end of counts_, so it must not reach the counting below.
  if (phase == SlotPhase::kFree) return;
  link->phase = phase;
  link->since = now;
  ++counts_[static_cast<int>(phase)];
  ++taken_;
  if (List* list = ListOf(phase)) Append(*list, link);
}

void SlotTable::Remove(SlotLink* link) noexcept {
  if (link->phase == SlotPhase::kFree) return;
  if (List* list = ListOf(link->phase)) Unlink(*list, link);
  --counts_[static_cast<int>(link->phase)];
  --taken_;
  link->phase = SlotPhase::kFree;
}

}  // namespace oxcore::ncomm::detail
