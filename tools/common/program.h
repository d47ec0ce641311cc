// What both tools' entry points need: the command line as UTF-8 (read through the library's
// process environment, so Win32 arguments keep their Unicode text), one-line failure texts, and
// a standard output whose failures are never lost.
#pragma once

#include <string>
#include <vector>

#include "oxcore/base/exception.h"

namespace oxtools {

// The arguments after the program name, in UTF-8. Call inside a pool.
std::vector<std::string> ProgramArguments();

// The exception's message on one line (line breaks become blanks); its class name when it has
// no message.
std::string OneLine(const oxcore::base::IOXException& exception);

// Writes `count` bytes to standard output. The first write that fails is remembered with the
// system's reason, and nothing more is written after it.
void WriteOutput(const char* bytes, size_t count);
void WriteOutput(const std::string& text);
// Whether a write (or the final flush) of standard output has failed.
bool OutputFailed();
// Flushes standard output. When that or any earlier write failed, prints
// "<tool>: cannot write output: <reason>" on standard error and returns 1; else `status`.
int FinishOutput(const char* tool, int status);

}  // namespace oxtools
