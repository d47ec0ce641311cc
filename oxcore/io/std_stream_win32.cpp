#include "oxcore/win32/win32_calls.h"

#include <atomic>
#include <cstdint>

#include "oxcore/base/exception.h"
#include "oxcore/base/spin_lock.h"
#include "oxcore/io/std_stream.h"

namespace oxcore::io {

namespace {

HANDLE LookUp(int32_t number) { return win32::OxGetStdHandle(static_cast<DWORD>(number)); }

void CheckBuffer(const void* buffer, int32_t count) {
  if (count != 0 && (count < 0 || buffer == nullptr)) base::ThrowBadBuffer(count);
}

}  // namespace

int32_t StdStream::Read(void* buffer, int32_t count) {
  CheckBuffer(buffer, count);
  HANDLE handle = LookUp(number_);
  if (handle == nullptr) return 0;
  return static_cast<int32_t>(
      win32::OxReadFile(handle, buffer, static_cast<DWORD>(count), nullptr));
}

namespace {

// How writes share the handle. Writes through one handle's file pointer keep each line whole and
// in turn by themselves (Windows serialises a synchronous handle's writes and moves its pointer
// past each; Wine writes through one descriptor whose position the host moves in one step), so
// they need no lock. Windows' own appends would need no move either, but under Wine 8 they are not
// one step (threads' lines overwrote each other), and writes at an offset reserved in the process
// cost ten times a plain write there. The move to the end is what must not overlap a write: it
// reads the end, then sets the pointer, and a write between the two would be overwritten. So the
// first write of a burst, which finds no other write under way, moves to the end alone and then
// shares the handle as the others do; a write that starts while others are under way follows
// them, at the end already as far as this process goes. A line longer than a pipe takes at once
// is written alone, so that no other line lands inside it.
//
// `state_`: the number of writes under way, plus kAlone while one thread has the handle alone,
// plus kWanted while a long line waits for it.
class WriteGate {
 public:
  template <class Move, class Write>
  int32_t Enter(bool whole, Move&& move, Write&& write) {
    for (;;) {
      uint32_t seen = state_.load(std::memory_order_acquire);
      if ((seen & ~kWanted) == 0 && (seen == 0 || !whole)) {
        // Nothing under way: this write moves to the end alone (and a long one writes alone).
        if (!state_.compare_exchange_weak(seen, kAlone, std::memory_order_acquire)) continue;
        Leave leave{state_, kAlone};
        move();
        if (!whole) return write();
        state_.fetch_sub(kAlone - 1, std::memory_order_acq_rel);  // now one sharing write
        leave.amount = 1;
        return write();
      }
      if (whole && (seen & (kAlone | kWanted)) == 0) {
        if (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) continue;
        Leave leave{state_, 1};
        return write();
      }
      // Another thread has the handle alone, or a long line waits for the writes under way.
      if (!whole && (seen & kWanted) == 0) state_.fetch_or(kWanted, std::memory_order_relaxed);
      base::YieldThread();
    }
  }

 private:
  static constexpr uint32_t kAlone = 1u << 30;
  static constexpr uint32_t kWanted = 1u << 31;
  struct Leave {
    std::atomic<uint32_t>& state;
    uint32_t amount;
    ~Leave() { state.fetch_sub(amount, std::memory_order_release); }
  };

  std::atomic<uint32_t> state_{0};
};

WriteGate gGate;

}  // namespace

int32_t StdStream::WriteAtEnd(const void* buffer, int32_t count) {
  HANDLE handle = LookUp(number_);
  if (handle == nullptr) return 0;
  // Appending at the end lets several writers share one file; consoles and pipes ignore it.
  const auto move = [handle] { ::SetFilePointer(handle, 0, nullptr, FILE_END); };
  const auto write = [handle, buffer, count] {
    return static_cast<int32_t>(
        win32::OxWriteFile(handle, buffer, static_cast<DWORD>(count), nullptr));
  };
  return gGate.Enter(count <= kWholeWrite, move, write);
}

void StdStream::Close() {
  HANDLE handle = LookUp(number_);
  if (handle == nullptr) return;
  // The process forgets the handle first, so that later writes do nothing instead of reaching
  // whatever object reuses the handle value, and closing again does nothing.
  ::SetStdHandle(static_cast<DWORD>(number_), nullptr);
  win32::OxCloseHandle(handle);
}

Handle StdStream::GetHandle() const {
  HANDLE handle = LookUp(number_);
  return handle == nullptr ? kInvalidHandle : reinterpret_cast<Handle>(handle);
}

}  // namespace oxcore::io
