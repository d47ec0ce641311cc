// Which sanitizer a test program is built with, for the tests that need one or must run without
// one. GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, Clang through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define OXCORE_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define OXCORE_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(OXCORE_TEST_ASAN)
#define OXCORE_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(OXCORE_TEST_TSAN)
#define OXCORE_TEST_TSAN 1
#endif
#endif

namespace oxcore::sanitizers {

#if defined(OXCORE_TEST_ASAN)
constexpr bool kAddress = true;
#else
constexpr bool kAddress = false;
#endif
#if defined(OXCORE_TEST_TSAN)
constexpr bool kThread = true;
#else
constexpr bool kThread = false;
#endif

}  // namespace oxcore::sanitizers
