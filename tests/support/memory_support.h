// The resident memory of the running test program, for tests that bound what a long run keeps.
#pragma once

#include <cstdint>

namespace oxcore::memtest {

// The bytes of this process that are resident in memory now; -1 when the system does not say.
int64_t ResidentBytes();

// Whether resident memory follows what the program holds: not under the address sanitizer, which
// keeps freed blocks in quarantine.
constexpr bool kResidentMemoryFollowsTheHeap =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

}  // namespace oxcore::memtest
