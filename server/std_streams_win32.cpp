#include "server/std_streams.h"

namespace fileop {

void ReserveStandardStreams() noexcept {}

}  // namespace fileop
