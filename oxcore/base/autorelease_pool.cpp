#include "oxcore/base/autorelease_pool.h"

#include "oxcore/base/allocators.h"

namespace oxcore::base {

namespace {

inline AutoReleasePool* PoolOf(thread::TLS::Base* base) noexcept {
  return base == nullptr ? nullptr : static_cast<AutoReleasePool*>(base);
}

}  // namespace

AutoReleasePool::AutoReleasePool(AutoReleasePool* parent) noexcept
    : current_(&first_), parent_(parent) {
  first_.older = nullptr;
}

AutoReleasePool::~AutoReleasePool() {
  Drain();
  thread::TLS::Current()->pool = parent_;
}

AutoReleasePool* AutoReleasePool::Current() {
  thread::TLS::ThreadState* state = thread::TLS::Existing();
  return state == nullptr ? nullptr : PoolOf(state->pool);
}

IOXAutoReleasePool* AutoReleasePool::Push() {
  thread::TLS::ThreadState* state = thread::TLS::Current();
  AutoReleasePool* top = PoolOf(state->pool);
  if (top != nullptr && top->inUse_ == 0) {
    top->inUse_ = 1;  // the parked bottom pool; it may still hold objects added while parked
    return top;
  }
  void* memory = AllocateUninitializedOrThrow(sizeof(AutoReleasePool));
  AutoReleasePool* pool = new (memory) AutoReleasePool(top);
  state->pool = pool;
  return pool;
}

bool AutoReleasePool::Add(const IOXType* object) noexcept {
  if (current_ == nullptr) {  // draining: whatever arrives now is released at once
    IOXType::Release(object);
    return true;
  }
  if (used_ == kBlockSlots) {
    Block* block;
    try {
      block = static_cast<Block*>(AllocateUninitializedOrThrow(sizeof(Block)));
    } catch (...) {
      // Releasing the object now would free what the caller is about to use: it is leaked.
      return false;
    }
    block->older = current_;
    current_ = block;
    used_ = 0;
  }
  current_->slots[used_++] = object;
  ++total_;
  return true;
}

void AutoReleasePool::Drain() noexcept {
  Block* block = current_;
  current_ = nullptr;

  // Pools opened inside this one and never popped are closed first, innermost first.
  thread::TLS::ThreadState* state = thread::TLS::Current();
  while (state->pool != nullptr && PoolOf(state->pool) != this) {
    AutoReleasePool* inner = PoolOf(state->pool);
    inner->~AutoReleasePool();
    FreeMemory(inner);
  }

  // Newest block first; inside a block in the order of addition.
  int fill = used_;
  while (block != nullptr) {
    for (int i = 0; i < fill; ++i) IOXType::Release(block->slots[i]);
    Block* older = block->older;
    if (block != &first_) FreeMemory(block);
    block = older;
    fill = kBlockSlots;
  }

  first_.older = nullptr;
  used_ = 0;
  total_ = 0;
  current_ = &first_;
}

void AutoReleasePool::Pop() noexcept {
  if (parent_ != nullptr) {
    this->~AutoReleasePool();
    FreeMemory(this);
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

}  // namespace oxcore::base
