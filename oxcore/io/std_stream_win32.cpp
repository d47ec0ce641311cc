#include "oxcore/win32/win32_calls.h"

#include <mutex>

#include "oxcore/base/exception.h"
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

// Held from the move to the end until the write has returned. Windows' own appends (a write at
// the offset meaning the end of the file, or a handle opened for appending only) would need no
// lock, but under Wine none of them is one step: threads' lines overwrote each other in a regular
// file. Writes at an offset reserved in the process stay whole without the lock, but under Wine
// each costs several times the move and the write together.
namespace {
std::mutex gWriteLock;
}  // namespace

int32_t StdStream::WriteAtEnd(const void* buffer, int32_t count) {
  HANDLE handle = LookUp(number_);
  if (handle == nullptr) return 0;
  std::lock_guard<std::mutex> hold(gWriteLock);
  // Appending at the end lets several writers share one file; consoles and pipes ignore it.
  ::SetFilePointer(handle, 0, nullptr, FILE_END);
  return static_cast<int32_t>(
      win32::OxWriteFile(handle, buffer, static_cast<DWORD>(count), nullptr));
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
