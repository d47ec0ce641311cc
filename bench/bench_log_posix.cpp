// The log writing to a regular file from 16 threads beside 16 threads writing the same line with
// write(2) themselves. Standard error is the file for the library's side, opened as `2>file`
// opens it (at its start, not for appending); the comparator writes to the same kind of
// descriptor. An operation is one line from every thread (items: lines).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/log_lines.h"

namespace {

using oxbench::log_lines::kThreads;

// A new empty file in the temporary directory, removed with the scope.
class ScratchFile {
 public:
  ScratchFile() {
    char path[] = "/tmp/oxbench-log-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ >= 0) path_ = path;
  }
  ~ScratchFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Standard error on the file for the scope.
class StdErrorTo {
 public:
  explicit StdErrorTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StdErrorTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StdErrorTo(const StdErrorTo&) = delete;
  StdErrorTo& operator=(const StdErrorTo&) = delete;

 private:
  int saved_;
};

OXBENCH(LogFile16, "Log/one line to a file, 16 threads", 20000) {
  ScratchFile file;
  if (file.Descriptor() < 0) return loop.Fail("no scratch file");
  StdErrorTo redirect(file.Descriptor());
  oxbench::log_lines::LogFromThreads(loop);
}

OXBENCH(WriteFile16, "C/write(2) one line to a file, 16 threads", 20000) {
  ScratchFile file;
  if (file.Descriptor() < 0) return loop.Fail("no scratch file");
  const std::string line = oxbench::log_lines::Line();
  const int fd = file.Descriptor();
  const char* bytes = line.data();
  const size_t size = line.size();
  loop.SetItemsPerOp(kThreads, "lines");
  loop.RunThreads(kThreads, [fd, bytes, size] {
    if (::write(fd, bytes, size) != static_cast<ssize_t>(size)) ::abort();
  });
}

}  // namespace
