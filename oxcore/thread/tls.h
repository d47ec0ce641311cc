// Per-thread state: one record per thread, reached through one thread-local slot of the
// operating system. The main thread's record is static and is disposed at exit. Any other thread
// gets a heap record on first use, which is disposed when the thread ends (DisposeThreadRecord):
// its second slot, then its pools, innermost first, so what a thread left in its pools is
// released on that thread as it ends; then the record is freed. A thread must therefore not end
// while other threads still borrow objects that only its pools hold.
#pragma once

namespace oxcore {

struct IOXBase {
  virtual ~IOXBase() = 0;
};
inline IOXBase::~IOXBase() = default;

namespace thread {

struct TLS {
  // A per-thread state object that a thread record can hold.
  struct Base : IOXBase {
    virtual void Dispose() noexcept = 0;
  };

  // The calling thread's record: [0] the current pool, [1] one further kind of state.
  struct ThreadState {
    Base* pool = nullptr;
    Base* other = nullptr;
  };

  // Allocates the thread-local index and gives the calling thread the static main record; runs
  // once, during static initialization (and on first use if something needs it even earlier).
  static void Initialize();
  // The calling thread's record, created on first use.
  static ThreadState* Current();
  // The calling thread's record, or null when it has none yet; makes nothing.
  static ThreadState* Existing();
  // Disposes a record's second slot, then its pools, innermost first.
  static void DisposeState(ThreadState& state) noexcept;
  // Disposes a thread's heap record and frees it; called by the backend when the thread ends.
  static void DisposeThreadRecord(void* record) noexcept;
  // Disposes the main thread's record (its second slot, then its pool); run at exit.
  static void DisposeMainThreadState() noexcept;

 private:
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
