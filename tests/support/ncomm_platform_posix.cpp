// Facts about the running test program on POSIX, from the system directly.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "tests/support/ncomm_scripted_peer.h"

namespace oxcore::nctest {

std::string ExecutableFileName() {
  char path[PATH_MAX + 1];
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return std::string();
  const std::string full(path, static_cast<size_t>(length));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace oxcore::nctest
