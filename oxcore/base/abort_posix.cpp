#include <csignal>
#include <cstdlib>

#include "oxcore/base/exception.h"

namespace oxcore::base {

void AbortProcess() noexcept {
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace oxcore::base
