#include <sys/ioctl.h>
#include <unistd.h>

#include "oxcore/system/sys_error.h"
#include "tools/common/platform.h"

namespace oxtools {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void SetBinaryMode(std::FILE*) {}

bool IsInvalidPipeName(const oxcore::system::OXSysError&) { return false; }

}  // namespace oxtools
