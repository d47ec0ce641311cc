/*
 * Duplicates a pipe's handle within this process so the connection can outlive its channel object;
 * the descriptor reserve holds nothing here.
 */
#include <windows.h>

#include "oxcore/io/named_pipe.h"
#include "oxcore/ncomm/loop_handoff.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::ncomm::detail {

io::Handle TakeOverConnection(io::IOXNamedPipe* channel) {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = nullptr;
  // The copy keeps the same access, is not inheritable, and needs its own CloseConnection.
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(channel->GetHandle()), process, &copy, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    system::ThrowFailedCall("DuplicateHandle", GetLastError());
  return reinterpret_cast<io::Handle>(copy);
}

void CloseConnection(io::Handle handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

DescriptorReserve::DescriptorReserve() noexcept : kept_(io::kInvalidHandle) {}

DescriptorReserve::~DescriptorReserve() = default;

void DescriptorReserve::Release() noexcept {}

void DescriptorReserve::Retake() noexcept {}

// With false here, Accept reports the failure through OnAcceptFailed and pauses instead of calling
// Shed.
bool OutOfDescriptors(const base::IOXException&) noexcept { return false; }

}  // namespace oxcore::ncomm::detail
