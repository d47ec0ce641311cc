// Small pieces the event loop, its ports and the worker pool share. Not public.
//   IntrusiveFifo   a first-in, first-out list whose links live in the items: no allocation
//   NewInHeap, DeleteInHeap  objects on the library's C heap, so that running out of memory
//                   raises OXOutOfMemory like every other allocation of the library
#pragma once

#include <new>
#include <utility>

#include "oxcore/base/allocators.h"

namespace oxcore::ncomm::detail {

template <class T, T* T::*Next>
class IntrusiveFifo {
 public:
  bool Empty() const noexcept { return head_ == nullptr; }
  void Push(T* item) noexcept {
    item->*Next = nullptr;
    if (tail_ != nullptr)
      tail_->*Next = item;
    else
      head_ = item;
    tail_ = item;
  }
  // The oldest item, unlinked; null when empty.
  T* Pop() noexcept {
    T* item = head_;
    if (item == nullptr) return nullptr;
    head_ = item->*Next;
    if (head_ == nullptr) tail_ = nullptr;
    item->*Next = nullptr;
    return item;
  }
  // Everything queued, as a list of its own; this one is empty after.
  IntrusiveFifo TakeAll() noexcept {
    IntrusiveFifo all = *this;
    head_ = tail_ = nullptr;
    return all;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

template <class T, class... Args>
T* NewInHeap(Args&&... args) {
  void* block = base::AllocateUninitializedOrThrow(sizeof(T));
  try {
    return new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    base::FreeMemory(block);
    throw;
  }
}

template <class T>
void DeleteInHeap(T* object) noexcept {
  if (object == nullptr) return;
  object->~T();
  base::FreeMemory(object);
}

}  // namespace oxcore::ncomm::detail
