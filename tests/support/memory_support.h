// The resident memory of the running test program, for tests that bound what a long run keeps.
#pragma once

#include <cstdint>

// The address sanitizer keeps freed blocks in quarantine (GCC tells with __SANITIZE_ADDRESS__,
// Clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define OXCORE_MEMTEST_QUARANTINE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXCORE_MEMTEST_QUARANTINE 1
#endif
#endif

namespace oxcore::memtest {

// The bytes of this process that are resident in memory now; -1 when the system does not say.
int64_t ResidentBytes();

// Whether resident memory follows what the program holds: not under the address sanitizer.
#if defined(OXCORE_MEMTEST_QUARANTINE)
constexpr bool kResidentMemoryFollowsTheHeap = false;
#else
constexpr bool kResidentMemoryFollowsTheHeap = true;
#endif

}  // namespace oxcore::memtest
