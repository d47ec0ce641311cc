#include <windows.h>

#include "pipe_test_support.h"

namespace oxcore::pipetest {

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

}  // namespace oxcore::pipetest
