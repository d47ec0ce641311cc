#include <fcntl.h>
#include <unistd.h>

#include "oxcore/io/named_pipe.h"
#include "oxcore/ncomm/loop_handoff.h"
#include "oxcore/system/posix_calls.h"

namespace oxcore::ncomm::detail {

io::Handle TakeOverConnection(io::IOXNamedPipe* channel) {
  const int fd = system::posix::Check(
      fcntl(static_cast<int>(channel->GetHandle()), F_DUPFD_CLOEXEC, 0), "fcntl");
  return fd;
}

void CloseConnection(io::Handle handle) noexcept { close(static_cast<int>(handle)); }

}  // namespace oxcore::ncomm::detail
