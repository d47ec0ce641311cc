// A tiny portable child-process helper for tests of the built programs: start a program with an
// argument vector, capture its standard output and standard error, wait with a time limit, kill.
//
// Standard input is the null device. Standard output and standard error go to two temporary
// files (no pipes: a child that writes much can never block on a full pipe), readable at any
// time while the child runs and after it ended; the files are removed with the object.
//
// Arguments reach the child's argv exactly as given (Win32: quoted by the rules the C runtime
// uses to split a command line, so blanks, quotes, backslashes and line ends survive).
//
// Also here: a lock shared by every process of the machine (every test binary and build tree),
// for tests that must own a fixed resource alone, such as a fixed pipe name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oxcore::proctest {

// What the child gets as its standard error.
enum class StdError {
  kCaptured,    // a temporary file, readable through Stderr()
  kClosed,      // none (POSIX: descriptor 2 closed; Win32: no standard-error handle)
  kFull,        // a device on which every write fails for want of space (POSIX: /dev/full)
  kBrokenPipe,  // a pipe whose reading end is closed: every write fails
};

// Whether this backend can give a child that standard error (Win32 has no full device).
bool CanGive(StdError mode);

class ChildProcess {
 public:
  // Starts `program` (a path; no search through PATH) with `arguments` (argv[1] onwards).
  // Raises std::runtime_error when the program cannot be started. Stderr() is empty unless the
  // standard error is kCaptured.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             StdError stdError = StdError::kCaptured);

  // Kills the child if it still runs, waits for it and removes the capture files.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits at most `seconds` (negative: without limit) for the child to end; true once it ended.
  bool Wait(double seconds);
  // Ends the child at once (no clean-up in the child) and waits for it. Safe when it has ended.
  void Kill();
  bool Running();

  // Valid once the child ended (Wait returned true, or after Kill): the exit status (POSIX: the
  // status given to exit, or 128 + the signal number when a signal ended it).
  int ExitCode() const { return exitCode_; }
  bool Signalled() const { return signalled_; }

  // What the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

  int64_t Pid() const { return pid_; }

 private:
  struct State;  // the backend's handles
  ChildProcess();

  std::unique_ptr<State> state_;
  int64_t pid_ = 0;
  bool ended_ = false;
  bool signalled_ = false;
  int exitCode_ = -1;
};

// The outcome of RunProcess.
struct ProcessResult {
  bool finished = false;  // false: still running at the time limit, then killed
  int exitCode = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

// Starts the program, waits at most `seconds` for it and kills it when it is still running then.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         double seconds);

// A lock named `name` (letters, digits, '-', '_') that one holder in the whole machine owns at a
// time; the constructor blocks until it is free. POSIX: flock on /tmp/oxcore-test-<name>.lock;
// Win32: a named mutex (under Wine: among the processes of one Wine prefix). A holder that dies
// gives the lock back.
class MachineLock {
 public:
  explicit MachineLock(const char* name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  intptr_t handle_;
};

}  // namespace oxcore::proctest
