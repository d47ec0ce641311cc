#include "oxcore/thread/tls.h"

#include <atomic>
#include <new>

#include "oxcore/base/allocators.h"

namespace oxcore::thread {

namespace {

std::atomic<bool> gIndexReady{false};
std::atomic<uint64_t> gFreedAtThreadExit{0};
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
    tls::Cache(&mainState_);
    tls::UseIndex(gIndex);
    gIndexReady.store(true, std::memory_order_release);
    return true;
  }();
  (void)done;
}

TLS::ThreadState* TLS::CurrentSlow() {
  tls::Index index = IndexOf();
  if (void* value = tls::Get(index)) {
    tls::Cache(value);
    return static_cast<ThreadState*>(value);
  }
  void* memory = base::AllocateOrThrow(sizeof(ThreadState));
  ThreadState* state = new (memory) ThreadState();
  try {
    tls::Set(index, state);
  } catch (...) {
    base::FreeMemory(memory);
    throw;
  }
  tls::Cache(state);
  // Disposed when the thread ends (see DisposeThreadRecord); without that every ended thread
  // would leak its record, its bottom pool and its spare blocks, which a server with a thread per
  // connection cannot afford. A record that cannot be arranged for is not kept.
  try {
    tls::DisposeAtThreadExit(state);
  } catch (...) {
    tls::Cache(nullptr);
    tls::Set(index, nullptr);
    base::FreeMemory(memory);
    throw;
  }
  return state;
}

TLS::ThreadState* TLS::ExistingSlow() { return static_cast<ThreadState*>(tls::Get(IndexOf())); }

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
  // Last, as the pools just disposed gave their blocks back to it.
  Base* spares = state.spares;
  state.spares = nullptr;
  if (spares != nullptr) spares->Dispose();
  // Last of all: everything disposed above may have freed blocks into the cache.
  state.blocks.Close();
}

void TLS::DisposeThreadRecord(void* record) noexcept {
  ThreadState* state = static_cast<ThreadState*>(record);
  // The slot may already be cleared by the system; pools closing now must still find the record.
  tls::Set(gIndex, state);
  tls::Cache(state);
  const uint64_t before = state->frees;
  DisposeState(*state);
  const uint64_t freed = state->frees - before + 1;  // and the record itself, below
  tls::Set(gIndex, nullptr);
  tls::Cache(nullptr);
  base::FreeMemory(state);
  gFreedAtThreadExit.fetch_add(freed, std::memory_order_relaxed);
}

uint64_t TLS::FreedAtThreadExit() noexcept {
  return gFreedAtThreadExit.load(std::memory_order_relaxed);
}

void TLS::DisposeMainThreadState() noexcept { DisposeState(mainState_); }

}  // namespace oxcore::thread
