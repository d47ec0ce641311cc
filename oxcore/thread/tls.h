// Per-thread state: one record per thread, reached through one thread-local slot of the
// operating system. The main thread's record is static and is disposed at exit. Any other thread
// gets a heap record on first use, which is disposed when the thread ends (DisposeThreadRecord):
// its second slot, then its pools, innermost first, so what a thread left in its pools is
// released on that thread as it ends; then its spare blocks, and the record is freed. A thread
// must therefore not end while other threads still borrow objects that only its pools hold.
//
// The calling thread's record is one thread-local load away: the backend's slot header (chosen by
// the platform definition, tls_slot_<backend>.h) reads the system's slot in place on Win32 (the
// thread's TlsSlots array) and a C++ thread_local pointer on POSIX; only a thread's first lookup
// takes the slow path that creates its record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxcore/thread/block_cache.h"

namespace oxcore {

class IOXType;

struct IOXBase {
  virtual ~IOXBase() = 0;
};
inline IOXBase::~IOXBase() = default;

namespace thread {

class MonitorRecord;

struct TLS {
  // A per-thread state object that a thread record can hold.
  struct Base : IOXBase {
    virtual void Dispose() noexcept = 0;
  };

  // The calling thread's record: [0] the current pool, [1] one further kind of state, and the
  // pool blocks and pool objects the thread keeps for reuse (owned by the pool module, given back
  // when the record is disposed), and its allocation counts and block cache.
  struct ThreadState {
    Base* pool = nullptr;
    Base* other = nullptr;
    Base* spares = nullptr;
    // The current pool's next free slot and the end of its block, owned by the pool module
    // (base/autorelease_pool.h): AutoRelease's common case stores there without a load of the
    // pool. Both null while the pool drains and when the thread has none.
    const IOXType** poolNext = nullptr;
    const IOXType** poolEnd = nullptr;
    // The monitor record this thread used last (thread/monitor.h): a hint for its next Enter and
    // its next new monitor, owned by the monitor table.
    MonitorRecord* monitorHint = nullptr;
    // The thread's C-heap allocations, its frees, and the bytes the allocations asked for
    // (base/allocators.h). The two counts an allocation adds to lie apart, so that the compiler
    // does not merge their additions into one vector operation.
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t allocationBytes = 0;
    // The size that the object being destroyed noted for its block (base/allocators.h), for the
    // free that follows; 0 when none is noted.
    std::size_t notedBytes = 0;
    // Freed small C-heap blocks kept for reuse by this thread; given back when the record is
    // disposed.
    BlockCache blocks;
  };

  // Allocates the thread-local index and gives the calling thread the static main record; runs
  // once, during static initialization (and on first use if something needs it even earlier).
  static void Initialize();
  // The calling thread's record, created on first use.
  static ThreadState* Current();
  // The calling thread's record, or null when it has none yet; makes nothing.
  static ThreadState* Existing();
  // Disposes a record's second slot, then its pools, innermost first, then its spares, and gives
  // its cached blocks back to the C heap.
  static void DisposeState(ThreadState& state) noexcept;
  // Disposes a thread's heap record and frees it; called by the backend when the thread ends.
  static void DisposeThreadRecord(void* record) noexcept;
  // Disposes the main thread's record (its second slot, then its pool); run at exit.
  static void DisposeMainThreadState() noexcept;
  // How many blocks the disposal of ended threads' records has given back to the heap so far,
  // the records themselves included (process-wide; for tests that prove a thread's pools and
  // spares go when it ends).
  static uint64_t FreedAtThreadExit() noexcept;

 private:
  static ThreadState* CurrentSlow();
  static ThreadState* ExistingSlow();

  // Defined in the start-up unit, so that linking the thread records links the start-up too.
  static ThreadState mainState_;
};

// The thread-local slot primitives of the backend (TlsAlloc/TlsGetValue/TlsSetValue, or
// pthread keys). Failures raise OXSysError through the system wrappers.
namespace tls {
using Index = unsigned long;
Index Allocate();
void* Get(Index index);
void Set(Index index, void* value);
// Arranges for TLS::DisposeThreadRecord(record) to run when the calling thread ends (a pthread key
// destructor, or a fiber-local slot callback on Win32). A C++ thread_local destructor will not do:
// on MinGW it can run after its own storage is gone.
void DisposeAtThreadExit(void* record);
}  // namespace tls

}  // namespace thread
}  // namespace oxcore

// The backend's fast read of the calling thread's record: tls::Cached() (null when the thread
// has none yet, or the backend cannot read its slot directly) and tls::Cache(record). The pair is
// picked by the platform definition that the library's target gives every user; neither header
// includes a system header.
#if defined(OXCORE_WIN32)
#include "oxcore/thread/tls_slot_win32.h"
#else
#include "oxcore/thread/tls_slot_posix.h"
#endif

namespace oxcore::thread {

inline TLS::ThreadState* TLS::Current() {
  if (void* record = tls::Cached()) return static_cast<ThreadState*>(record);
  return CurrentSlow();
}

inline TLS::ThreadState* TLS::Existing() {
  if (void* record = tls::Cached()) return static_cast<ThreadState*>(record);
  return ExistingSlow();
}

}  // namespace oxcore::thread
