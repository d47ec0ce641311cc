// The standard streams of fileop-server when it is started without some of them.
#pragma once

namespace fileop {

// POSIX: opens the null device on every standard descriptor (0, 1, 2) that is closed, before the
// program opens anything else, so that no socket or file takes such a number and receives what is
// written to standard error. Win32: nothing to do (a missing standard handle stays missing and
// writes to it do nothing).
void ReserveStandardStreams() noexcept;

}  // namespace fileop
