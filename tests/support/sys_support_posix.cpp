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

}  // namespace oxcore::systest
