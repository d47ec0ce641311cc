// The stop signals of fileop-server: SIGINT and SIGTERM on POSIX, Ctrl-C, Ctrl-Break and closing
// the console on Win32. The handlers only set a flag, which the main thread polls.
#pragma once

namespace fileop {

// Installs the handlers; call once, early in main.
void InstallStopSignals();
// True once a stop signal has arrived.
bool StopSignalReceived() noexcept;
// Tells a handler that waits for the end (Win32: closing the console) that the server has stopped.
void NotifyStopped() noexcept;

}  // namespace fileop
