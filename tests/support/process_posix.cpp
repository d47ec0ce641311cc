// The child-process helper on POSIX: posix_spawn with the standard streams redirected to
// temporary files, waitpid polling for the time limit, SIGKILL to kill.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace oxcore::proctest {

namespace {

// A temporary file, open close-on-exec (the child gets its own copy through dup2).
int MakeCaptureFile(std::string* path) {
  char pattern[] = "/tmp/oxcore-child-XXXXXX";
  const int fd = mkostemp(pattern, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("mkostemp failed: ") + strerror(errno));
  *path = pattern;
  return fd;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;

  ~State() {
    if (!outPath.empty()) unlink(outPath.c_str());
    if (!errPath.empty()) unlink(errPath.c_str());
  }
};

ChildProcess::ChildProcess() : state_(new State()) {}

bool CanGive(StdError) { return true; }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  StdError stdError) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  State& state = *child->state_;
  const int outFd = MakeCaptureFile(&state.outPath);
  int errFd = -1;
  try {
    if (stdError == StdError::kCaptured) {
      errFd = MakeCaptureFile(&state.errPath);
    } else if (stdError == StdError::kFull) {
      errFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (errFd < 0)
        throw std::runtime_error(std::string("open(/dev/full) failed: ") + strerror(errno));
    } else if (stdError == StdError::kBrokenPipe) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2 failed: ") + strerror(errno));
      close(ends[0]);  // nobody reads: the child's writes fail
      errFd = ends[1];
    }
  } catch (...) {
    close(outFd);
    throw;
  }

  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(program);
  for (const std::string& argument : arguments) storage.push_back(argument);
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  if (errFd >= 0) close(errFd);
  if (error != 0) {
    throw std::runtime_error("posix_spawn('" + program + "') failed: " + strerror(error));
  }
  state.pid = pid;
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() {
  if (!ended_) Kill();
}

bool ChildProcess::Wait(double seconds) {
  if (ended_) return true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(state_->pid, &status, seconds < 0 ? 0 : WNOHANG);
    if (done == state_->pid) {
      ended_ = true;
      if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        signalled_ = true;
        exitCode_ = 128 + WTERMSIG(status);
      }
      return true;
    }
    if (done < 0 && errno != EINTR) {
      ended_ = true;  // not our child any more: nothing left to wait for
      return true;
    }
    if (seconds >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::Kill() {
  if (ended_) return;
  kill(state_->pid, SIGKILL);
  Wait(-1);
}

std::string ChildProcess::Stdout() const { return ReadWhole(state_->outPath); }

std::string ChildProcess::Stderr() const { return ReadWhole(state_->errPath); }

MachineLock::MachineLock(const char* name) {
  const std::string path = std::string("/tmp/oxcore-test-") + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("open('" + path + "') failed: " + strerror(errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      close(fd);
      throw std::runtime_error("flock('" + path + "') failed: " + strerror(error));
    }
  }
  handle_ = fd;
}

MachineLock::~MachineLock() {
  flock(static_cast<int>(handle_), LOCK_UN);
  close(static_cast<int>(handle_));
}

}  // namespace oxcore::proctest
