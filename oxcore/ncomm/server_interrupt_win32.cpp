#include "oxcore/win32/win32_calls.h"

#include "oxcore/ncomm/server_interrupt.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::ncomm::detail {

ChannelInterrupt::ChannelInterrupt(io::Handle pipe) : handle_(io::kInvalidHandle) {
  HANDLE copy = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(pipe), process, &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    system::ThrowFailedCall("DuplicateHandle", GetLastError());
  }
  handle_ = reinterpret_cast<io::Handle>(copy);
}

ChannelInterrupt::~ChannelInterrupt() {
  if (handle_ != io::kInvalidHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ChannelInterrupt::PeerGone() const noexcept {
  if (handle_ == io::kInvalidHandle) return true;
  DWORD available = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(handle_), nullptr, 0, nullptr, &available, nullptr))
    return true;  // broken: the client has closed its end
  return false;
}

bool ChannelInterrupt::PeerClosed() const noexcept { return PeerGone(); }

bool ChannelInterrupt::HasUnread() const noexcept {
  if (handle_ == io::kInvalidHandle) return false;
  DWORD available = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(handle_), nullptr, 0, nullptr, &available, nullptr))
    return false;
  return available > 0;
}

void ChannelInterrupt::Interrupt(bool cut) noexcept {
  if (handle_ == io::kInvalidHandle) return;
  const HANDLE pipe = reinterpret_cast<HANDLE>(handle_);
  // Both handles name one pipe end, so the owner's pending transfers are this handle's too.
  if (cut) DisconnectNamedPipe(pipe);
  CancelIoEx(pipe, nullptr);
}

}  // namespace oxcore::ncomm::detail
