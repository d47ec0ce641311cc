#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/sys_support.h"

namespace oxcore::systest {

ScopedNoStdError::ScopedNoStdError() : saved_(::dup(STDERR_FILENO)) {
  if (saved_ < 0) std::abort();
  ::close(STDERR_FILENO);
}

ScopedNoStdError::~ScopedNoStdError() {
  ::dup2(static_cast<int>(saved_), STDERR_FILENO);
  ::close(static_cast<int>(saved_));
}

ScopedStdErrorToFile::ScopedStdErrorToFile(const char* path)
    : saved_(::dup(STDERR_FILENO)), file_(::open(path, O_WRONLY)) {
  if (saved_ < 0 || file_ < 0) std::abort();
  ::dup2(static_cast<int>(file_), STDERR_FILENO);
}

ScopedStdErrorToFile::~ScopedStdErrorToFile() {
  ::dup2(static_cast<int>(saved_), STDERR_FILENO);
  ::close(static_cast<int>(saved_));
  ::close(static_cast<int>(file_));
}

ScopedStdErrorToPipe::ScopedStdErrorToPipe() : saved_(::dup(STDERR_FILENO)) {
  int ends[2];
  if (saved_ < 0 || ::pipe(ends) != 0) std::abort();
  read_ = ends[0];
  write_ = ends[1];
  ::dup2(ends[1], STDERR_FILENO);
  reader_ = std::thread([this] {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(static_cast<int>(read_), buffer, sizeof buffer);
      if (got <= 0) return;
      text_.append(buffer, static_cast<std::size_t>(got));
    }
  });
}

std::string ScopedStdErrorToPipe::Finish() {
  if (write_ >= 0) {
    ::dup2(static_cast<int>(saved_), STDERR_FILENO);
    ::close(static_cast<int>(write_));
    write_ = -1;
    reader_.join();
  }
  return text_;
}

ScopedStdErrorToPipe::~ScopedStdErrorToPipe() {
  Finish();
  ::close(static_cast<int>(read_));
  ::close(static_cast<int>(saved_));
}

}  // namespace oxcore::systest
