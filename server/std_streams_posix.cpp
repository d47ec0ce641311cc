#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "server/std_streams.h"

namespace fileop {

void ReserveStandardStreams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the closed one; should it land elsewhere, it is not kept.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

}  // namespace fileop
