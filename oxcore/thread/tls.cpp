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
  return state;
}

void TLS::DisposeMainThreadState() noexcept {
  Base* other = mainState_.other;
  mainState_.other = nullptr;
  if (other != nullptr) other->Dispose();
  Base* pool = mainState_.pool;
  mainState_.pool = nullptr;
  if (pool != nullptr) pool->Dispose();
}

}  // namespace oxcore::thread
