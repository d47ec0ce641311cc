// What both tools' entry points need: the command line as UTF-8 (read through the library's
// process environment, so Win32 arguments keep their Unicode text), one-line failure texts, a
// standard output whose failures are never lost, and the scaffolding every tool has: its usage
// error, --help, --version and a main that reports what escapes it.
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

// The exit status of a command line that a tool does not take, the same for every tool.
constexpr int kExitUsage = 2;

// Prints "<tool>: <problem>" and then `usage` (the tool's usage lines) on standard error;
// returns kExitUsage.
int ReportUsage(const char* tool, const char* usage, const std::string& problem);
// What --help writes: the usage lines, a blank line, then the help text.
void WriteHelp(const char* usage, const std::string& help);
// What --version writes: "<tool> <version of the build>".
void WriteVersion(const char* tool);

// A tool's whole main: returns what `run` returns, or `failure` when an exception escapes it
// (its message printed on one line as "<tool>: <message>" on standard error), either way after
// FinishOutput.
int RunProgram(const char* tool, int failure, int (*run)());

}  // namespace oxtools
