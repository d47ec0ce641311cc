// What the tools ask of the system beyond the library: whether standard error is a terminal and
// how wide it is, and binary standard streams. One file per backend (platform_posix.cpp,
// platform_win32.cpp).
#pragma once

#include <cstdio>

namespace oxcore::system {
class OXSysError;
}

namespace oxtools {

// POSIX: isatty. Win32: a console handle (GetConsoleMode succeeds).
bool StderrIsTerminal();
// Columns of the terminal on standard error, or 0 when unknown.
int StderrColumns();
// Switches a standard stream to binary mode, so bytes pass unchanged (Win32 would turn "\n"
// into "\r\n" and stop reading at a Ctrl-Z byte); nothing to do on POSIX.
void SetBinaryMode(std::FILE* stream);
// Whether opening a pipe failed because the system takes no pipe of that name (Win32:
// ERROR_INVALID_NAME; POSIX names are checked before the system is asked, so never).
bool IsInvalidPipeName(const oxcore::system::OXSysError& error);

}  // namespace oxtools
