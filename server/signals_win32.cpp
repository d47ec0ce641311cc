#include "oxcore/win32/win32_calls.h"

#include <atomic>

#include "oxcore/system/sys_error.h"
#include "server/signals.h"

namespace fileop {

namespace {

// The system ends the process soon after the handler of a close, log-off or shut-down event
// returns; the handler waits this long for the server to stop first.
constexpr DWORD kCloseWaitMilliseconds = 4000;

std::atomic<bool> gStopSignal{false};
HANDLE gStoppedEvent = nullptr;  // manual-reset; set by NotifyStopped

BOOL WINAPI OnConsoleEvent(DWORD event) {
  gStopSignal.store(true, std::memory_order_release);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (gStoppedEvent != nullptr) WaitForSingleObject(gStoppedEvent, kCloseWaitMilliseconds);
  }
  return TRUE;
}

}  // namespace

void InstallStopSignals() {
  gStoppedEvent = oxcore::win32::OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    oxcore::system::ThrowFailedCall("SetConsoleCtrlHandler", GetLastError());
  }
}

bool StopSignalReceived() noexcept { return gStopSignal.load(std::memory_order_acquire); }

void NotifyStopped() noexcept {
  if (gStoppedEvent != nullptr) SetEvent(gStoppedEvent);
}

}  // namespace fileop
