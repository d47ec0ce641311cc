#include "oxcore/thread/tls.h"

#include <atomic>
#include <new>

#include "oxcore/base/allocators.h"

namespace oxcore::thread {

namespace {

std::atomic<bool> gIndexReady{false};
tls::Index gIndex = 0;

tls::Index IndexOf() {
  if (!gIndexReady.load(std::memory_order_acquire)) TLS::Initialize();
  return gIndex;
}

}  // namespace

void TLS::Initialize() {
  // Function-local static: one allocation of the index, whichever thread or static initializer
  // gets here first. The calling thread (the main thread, during static initialization) gets the
  // static record.
  static const bool done = [] {
    gIndex = tls::Allocate();
    tls::Set(gIndex, &mainState_);
    gIndexReady.store(true, std::memory_order_release);
    return true;
  }();
  (void)done;
}

TLS::ThreadState* TLS::Current() {
  tls::Index index = IndexOf();
  if (void* value = tls::Get(index)) return static_cast<ThreadState*>(value);
  void* memory = base::AllocateOrThrow(sizeof(ThreadState));
  ThreadState* state = new (memory) ThreadState();
  try {
    tls::Set(index, state);
  } catch (...) {
    base::FreeMemory(memory);
    throw;
  }
  // Disposed when the thread ends (see DisposeThreadRecord); without that every ended thread
  // would leak its record and bottom pool, which a server with a thread per connection cannot
  // afford. A record that cannot be arranged for is not kept.
  try {
    tls::DisposeAtThreadExit(state);
  } catch (...) {
    tls::Set(index, nullptr);
    base::FreeMemory(memory);
    throw;
  }
  return state;
}

TLS::ThreadState* TLS::Existing() { return static_cast<ThreadState*>(tls::Get(IndexOf())); }

void TLS::DisposeState(ThreadState& state) noexcept {
  Base* other = state.other;
  state.other = nullptr;
  if (other != nullptr) other->Dispose();
  // The slot holds the innermost open pool; disposing a pool makes its parent current. Pools still
  // open are thus closed innermost first, down to the bottom pool.
  while (Base* pool = state.pool) {
    pool->Dispose();
    if (state.pool == pool) state.pool = nullptr;  // it did not unlink itself
  }
}

void TLS::DisposeThreadRecord(void* record) noexcept {
  ThreadState* state = static_cast<ThreadState*>(record);
  // The slot may already be cleared by the system; pools closing now must still find the record.
  tls::Set(gIndex, state);
  DisposeState(*state);
  tls::Set(gIndex, nullptr);
  base::FreeMemory(state);
}

void TLS::DisposeMainThreadState() noexcept { DisposeState(mainState_); }

}  // namespace oxcore::thread
