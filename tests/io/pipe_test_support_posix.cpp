#include <unistd.h>

#include "pipe_test_support.h"

namespace oxcore::pipetest {

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace oxcore::pipetest
