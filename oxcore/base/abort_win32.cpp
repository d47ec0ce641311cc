#include <windows.h>

#include <cstdlib>

#include "oxcore/base/exception.h"

namespace oxcore::base {

// The C runtime's abort() prints its own banner on Windows; ending the process directly keeps
// the fatal report the last thing it writes. Exit code 3 is what abort() reports.
void AbortProcess() noexcept {
  TerminateProcess(GetCurrentProcess(), 3);
  std::_Exit(3);
}

}  // namespace oxcore::base
