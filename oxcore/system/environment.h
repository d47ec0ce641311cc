// The process environment: one process-wide object that answers questions about the running
// process (id, arguments, executable, variables, directories, user) and re-opens the C runtime's
// standard streams, plus the path helpers CombinePath, FileNameOf and ToBackslashes.
//
// WinEnvironment is the one implementation on every backend; environment.cpp holds the shared
// logic, environment_win32.cpp / environment_posix.cpp the system calls. On POSIX the path
// separator is "/", the null device "/dev/null" and the home directory comes from "HOME"; on Win32
// they are "\", "NUL" and "USERPROFILE".
//
// Ownership: Instance() is immortal and never counted. String results are autoreleased unless
// said otherwise; GetArguments returns the cached list, borrowed (it lives until process exit).
// Failures of system calls raise the system-error classes of oxcore/system/sys_error.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "oxcore/base/object.h"

namespace oxcore {
namespace data {
class IOXList;
class IOXMutableList;
class IOXMutableMap;
}  // namespace data

namespace system {

class IOXEnvironment : public IOXType {
 public:
  // Slot 5: the process id.
  virtual uint32_t GetProcessId() = 0;
  // Slots 6 to 8: re-open the C runtime's standard input, output or error stream on `path` with
  // the fopen `mode`; returns the re-opened stream. Null arguments raise OXNullPtr; a failure
  // raises the errno class (the original stream is closed then, as the C runtime does).
  virtual std::FILE* RedirectStdin(const data::IOXString* path, const data::IOXString* mode) = 0;
  virtual std::FILE* RedirectStdout(const data::IOXString* path, const data::IOXString* mode) = 0;
  virtual std::FILE* RedirectStderr(const data::IOXString* path, const data::IOXString* mode) = 0;
  // Slot 9: the command-line arguments, the program as named on the command line first. Computed
  // once and cached; the same immutable list object every time (borrowed).
  virtual data::IOXList* GetArguments() = 0;
  // Slot 10: the full path of the running executable.
  virtual data::IOXString* GetExecutablePath() = 0;
  // Slot 11: the variable's value, or `defaultValue` itself (unchanged, may be null) when the
  // variable is not set. A null name raises OXNullPtr.
  virtual data::IOXString* GetVariable(const data::IOXString* name,
                                       data::IOXString* defaultValue) = 0;
  // Slot 12: sets the variable; a null value removes it. A null name raises OXNullPtr.
  virtual void SetVariable(const data::IOXString* name, const data::IOXString* value) = 0;
  // Slot 13: a new map from each variable name to its value. Entries are split at their first
  // "=", entries whose name would be empty are skipped and the first of a repeated name wins.
  virtual data::IOXMutableMap* GetVariables() = 0;
  // Slots 14 and 15: the current directory.
  virtual data::IOXString* GetWorkingDirectory() = 0;
  virtual void SetWorkingDirectory(const data::IOXString* path) = 0;
  // Slot 16: the temporary directory, always with its trailing separator.
  virtual data::IOXString* GetTempFolder() = 0;
  // Slot 17: the null device ("NUL", "/dev/null"), a literal.
  virtual data::IOXString* GetNullDevice() = 0;
  // Slot 18: the name of the user running the process.
  virtual data::IOXString* GetCurrentUserName() = 0;
  // Slot 19: the user's home directory variable, or the null device's name when it is not set.
  virtual data::IOXString* GetHomeDirectory() = 0;
  // Slot 20: the user's application-data directory, joined with `subPath` when it is not null.
  // Raises OXException "GetAppDataDirectory() failed" when the system knows none.
  virtual data::IOXString* GetAppDataDirectory(const data::IOXString* subPath) = 0;
  // Slot 21: GetTempFolder, joined with `subPath` when it is not null.
  virtual data::IOXString* GetTempDirectory(const data::IOXString* subPath) = 0;
};

class WinEnvironment final : public IOXEnvironment {
 public:
  // The process-wide environment (borrowed; immortal). The first call registers the exit-time
  // release of the cached argument list.
  static WinEnvironment* Instance();

  // Joins two paths (neither may be null: OXNullPtr). Win32: forward slashes become backslashes,
  // a second path that begins with a separator is taken relative to the first one's root, and a
  // result that does not fit 260 units raises "PathCombine('%@, %@') failed". POSIX: an absolute
  // second path replaces the first, otherwise the two are joined with one "/"; in the result
  // repeated "/" and "." segments are dropped and ".." removes the segment before it (never
  // climbing above "/"; a relative path keeps its leading ".."); a trailing "/" is kept.
  static data::IOXString* CombinePath(const data::IOXString* first, const data::IOXString* second);
  // The last component of a path without its trailing separator ("a/b/" gives "b"; a bare name
  // gives itself). Win32 drops one trailing "\" or "/"; POSIX drops every trailing "/" and gives
  // "/" for a path of slashes only. A null path raises OXNullPtr.
  static data::IOXString* FileNameOf(const data::IOXString* path);
  // Win32: when the string begins or ends with "/", an autoreleased copy with every "/" turned
  // into "\"; otherwise the string itself. POSIX: always the string itself. Null raises OXNullPtr.
  static const data::IOXString* ToBackslashes(const data::IOXString* path);

  uint32_t GetProcessId() override;
  std::FILE* RedirectStdin(const data::IOXString* path, const data::IOXString* mode) override;
  std::FILE* RedirectStdout(const data::IOXString* path, const data::IOXString* mode) override;
  std::FILE* RedirectStderr(const data::IOXString* path, const data::IOXString* mode) override;
  data::IOXList* GetArguments() override;
  data::IOXString* GetExecutablePath() override;
  data::IOXString* GetVariable(const data::IOXString* name, data::IOXString* defaultValue) override;
  void SetVariable(const data::IOXString* name, const data::IOXString* value) override;
  data::IOXMutableMap* GetVariables() override;
  data::IOXString* GetWorkingDirectory() override;
  void SetWorkingDirectory(const data::IOXString* path) override;
  data::IOXString* GetTempFolder() override;
  data::IOXString* GetNullDevice() override;
  data::IOXString* GetCurrentUserName() override;
  data::IOXString* GetHomeDirectory() override;
  data::IOXString* GetAppDataDirectory(const data::IOXString* subPath) override;
  data::IOXString* GetTempDirectory(const data::IOXString* subPath) override;

 private:
  template <class T>
  friend class base::Immortal;
  WinEnvironment() noexcept = default;

  // Runs at process exit: releases the cached argument list under the object's monitor.
  static void ReleaseArguments() noexcept;

  // Shared: enters one "name=value" environment entry into `map` with the PutIfAbsent rule;
  // entries without "=" or beginning with "=" are skipped.
  static void PutVariableEntry(data::IOXMutableMap* map, const unichar* entry, int32_t length);

  // Backend primitives (environment_win32.cpp / environment_posix.cpp). The callers in
  // environment.cpp have checked for null arguments and hold the monitor where it is required.
  static data::IOXMutableList* ReadArguments();  // autoreleased
  static data::IOXString* ReadVariable(const data::IOXString* name, data::IOXString* defaultValue);
  static void WriteVariable(const data::IOXString* name, const data::IOXString* value);
  static void ReadVariables(data::IOXMutableMap* map);  // PutVariableEntry per entry
  static data::IOXString* ReadWorkingDirectory();
  static void ChangeWorkingDirectory(const data::IOXString* path);
  // stream: 0 standard input, 1 standard output, 2 standard error.
  static std::FILE* Reopen(int stream, const data::IOXString* path, const data::IOXString* mode);
  static data::IOXString* HomeVariableName();  // literal
  static data::IOXString* AppDataFolder();
  static data::IOXString* NativeSeparator();  // literal
  static data::IOXString* JoinPaths(const data::IOXString* first, const data::IOXString* second);
  static data::IOXString* LastComponent(const data::IOXString* path);

  // The command-line arguments, computed on first request; released at exit.
  Ref<data::IOXList> arguments_;
};

}  // namespace system
}  // namespace oxcore
