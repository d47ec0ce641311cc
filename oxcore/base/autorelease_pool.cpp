#include "oxcore/base/autorelease_pool.h"

#include <new>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/util/log.h"

namespace oxcore {

namespace base {

// What a thread keeps for reuse: heap blocks (linked through `older`) and the memory of ended
// nested pools (linked through their first word). Made on the thread's first give-back; disposed
// with the thread's record, which frees everything.
class AutoReleasePool::Spares final : public thread::TLS::Base {
 public:
  // The calling thread's spares, made when `make` and missing (null when that fails).
  static Spares* Of(thread::TLS::ThreadState* state, bool make) noexcept {
    if (state->spares == nullptr && make) {
      void* memory = nullptr;
      try {
        memory = AllocateUninitializedOrThrow(sizeof(Spares));
      } catch (...) {
        return nullptr;
      }
      state->spares = new (memory) Spares();
    }
    return static_cast<Spares*>(state->spares);
  }

  // Gives a heap block, or the memory of an ended pool, to the thread (or back to the heap when
  // the spares cannot be had).
  static void KeepBlock(thread::TLS::ThreadState* state, Block* block) noexcept {
    if (Spares* spares = Of(state, true)) {
      block->older = spares->blocks;
      spares->blocks = block;
    } else {
      FreeMemory(block);
    }
  }
  static void KeepPool(thread::TLS::ThreadState* state, void* pool) noexcept {
    if (Spares* spares = Of(state, true)) {
      *static_cast<void**>(pool) = spares->pools;
      spares->pools = pool;
    } else {
      FreeMemory(pool);
    }
  }

  void Dispose() noexcept override {
    while (Block* block = blocks) {
      blocks = block->older;
      FreeMemory(block);
    }
    while (void* pool = pools) {
      pools = *static_cast<void**>(pool);
      FreeMemory(pool);
    }
    this->~Spares();
    FreeMemory(this);
  }

  Block* blocks = nullptr;
  void* pools = nullptr;
};

AutoReleasePool::AutoReleasePool(AutoReleasePool* parent) noexcept
    : current_(&first_), parent_(parent) {
  first_.older = nullptr;
}

AutoReleasePool::~AutoReleasePool() { Close(); }

void AutoReleasePool::Close() noexcept {
  Drain();
  thread::TLS::ThreadState* state = thread::TLS::Current();
  state->pool = parent_;
  if (parent_ != nullptr) {
    parent_->GiveCursor(state);
  } else {
    state->poolNext = nullptr;
    state->poolEnd = nullptr;
  }
}

void AutoReleasePool::TakeCursor(const thread::TLS::ThreadState* state) noexcept {
  if (current_ != nullptr) used_ = static_cast<int16_t>(state->poolNext - current_->slots);
}

void AutoReleasePool::GiveCursor(thread::TLS::ThreadState* state) const noexcept {
  state->poolNext = current_ != nullptr ? current_->slots + used_ : nullptr;
  state->poolEnd = current_ != nullptr ? current_->slots + kBlockSlots : nullptr;
}

bool AutoReleasePool::Add(thread::TLS::ThreadState* state, const IOXType* object) noexcept {
  if (current_ == nullptr) {  // draining: whatever arrives now is released at once
    IOXType::Release(object);
    return true;
  }
  TakeCursor(state);
  const bool added = used_ < kBlockSlots || NewBlock();
  if (added) current_->slots[used_++] = object;
  GiveCursor(state);
  return added;
}

uint32_t AutoReleasePool::Total() const noexcept {
  uint32_t used = static_cast<uint32_t>(used_);
  const thread::TLS::ThreadState* state = thread::TLS::Existing();
  if (state != nullptr && Of(state->pool) == this && current_ != nullptr)
    used = static_cast<uint32_t>(state->poolNext - current_->slots);
  return fullBlocks_ * uint32_t{kBlockSlots} + used;
}

IOXAutoReleasePool* AutoReleasePool::Push() {
  thread::TLS::ThreadState* state = thread::TLS::Current();
  AutoReleasePool* top = Of(state->pool);
  if (top != nullptr && top->inUse_ == 0) {
    top->inUse_ = 1;  // the parked bottom pool; it may still hold objects added while parked
    return top;
  }
  void* memory;
  Spares* spares = Spares::Of(state, false);
  if (spares != nullptr && spares->pools != nullptr) {
    memory = spares->pools;
    spares->pools = *static_cast<void**>(memory);
  } else {
    memory = AllocateUninitializedOrThrow(sizeof(AutoReleasePool));
  }
  if (top != nullptr) top->TakeCursor(state);
  AutoReleasePool* pool = new (memory) AutoReleasePool(top);
  state->pool = pool;
  pool->GiveCursor(state);
  return pool;
}

bool AutoReleasePool::NewBlock() noexcept {
  Spares* spares = Spares::Of(thread::TLS::Current(), false);
  Block* block;
  if (spares != nullptr && spares->blocks != nullptr) {
    block = spares->blocks;
    spares->blocks = block->older;
  } else {
    try {
      block = static_cast<Block*>(AllocateUninitializedOrThrow(sizeof(Block)));
    } catch (...) {
      return false;
    }
  }
  block->older = current_;
  current_ = block;
  ++fullBlocks_;
  used_ = 0;
  return true;
}

void AutoReleasePool::Drain() noexcept {
  // Pools opened inside this one and never popped are closed first, innermost first; this pool's
  // count of used slots was read back from the cursor when the first of them was opened.
  thread::TLS::ThreadState* state = thread::TLS::Current();
  if (Of(state->pool) == this) TakeCursor(state);
  Block* block = current_;
  current_ = nullptr;
  if (Of(state->pool) == this) GiveCursor(state);
  while (state->pool != nullptr && Of(state->pool) != this) {
    AutoReleasePool* inner = Of(state->pool);
    inner->~AutoReleasePool();
    Spares::KeepPool(state, inner);
  }

  // Newest block first; inside a block in the order of addition. Heap blocks go to the thread's
  // spares once their objects are released.
  int fill = used_;
  while (block != nullptr) {
    for (int i = 0; i < fill; ++i) IOXType::Release(block->slots[i]);
    Block* older = block->older;
    if (block != &first_) Spares::KeepBlock(state, block);
    block = older;
    fill = kBlockSlots;
  }

  first_.older = nullptr;
  used_ = 0;
  fullBlocks_ = 0;
  current_ = &first_;
  if (Of(state->pool) == this) GiveCursor(state);
}

void AutoReleasePool::Pop() noexcept {
  if (parent_ != nullptr) {
    // A nested pool: closed, and its memory kept by the thread for the next Push.
    thread::TLS::ThreadState* state = thread::TLS::Current();
    if (state->pool == this && current_ == &first_) {
      // The common case, the current pool still in its own block: drained in place, the cursor
      // read once; objects autoreleased while it drains are released at once, as in Drain.
      const IOXType** const end = state->poolNext;
      current_ = nullptr;
      state->poolNext = nullptr;
      state->poolEnd = nullptr;
      for (const IOXType** slot = first_.slots; slot != end; ++slot) IOXType::Release(*slot);
      state->pool = parent_;
      parent_->GiveCursor(state);
      // Nothing is left for the destructor to do: the memory is kept as is.
      Spares::KeepPool(state, this);
      return;
    }
    this->~AutoReleasePool();
    Spares::KeepPool(state, this);
    return;
  }
  // The thread's bottom pool is parked, not freed, so push/pop cycles allocate nothing.
  Drain();
  inUse_ = 0;
}

void AutoReleasePool::Dispose() noexcept {
  this->~AutoReleasePool();
  FreeMemory(this);
}

}  // namespace base

void IOXType::AutoReleaseObject(const IOXType* object) noexcept {
  // (Its common case runs in line: IOXType::AutoReleaseInline.)
  if (object == nullptr || object->count_.load(std::memory_order_relaxed) < 0) return;
  base::NoThrow("oxcore::IOXType::AutoRelease", [object] {
    thread::TLS::ThreadState* state = thread::TLS::Existing();
    base::AutoReleasePool* pool =
        state == nullptr ? nullptr : static_cast<base::AutoReleasePool*>(state->pool);
    if (pool == nullptr) {
      util::LogError(
          "*** IOXAutoReleasePool: Object %p of class %& autoreleased with no pool in place - "
          "just leaking",
          static_cast<const void*>(object), static_cast<const void*>(object));
      return;
    }
    if (!pool->Add(state, object)) {
      // Releasing the object now would free what the caller is about to use: it is leaked.
      util::LogError(
          "*** IOXAutoReleasePool: Object %p of class %& autoreleased with no memory left in the "
          "pool - just leaking",
          static_cast<const void*>(object), static_cast<const void*>(object));
    }
  });
}

}  // namespace oxcore
