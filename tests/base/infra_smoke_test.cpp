// Checks of the build itself: the target the suites were compiled for, and
// the program paths that the build hands to the tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

bool fileExists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

TEST(BuildInfra, PointerSizeMatchesTarget) {
#if defined(_WIN32) && !defined(_WIN64)
  // The Win32 build is i686: 32-bit pointers and UTF-16 wchar_t.
  EXPECT_EQ(4u, sizeof(void*));
  EXPECT_EQ(2u, sizeof(wchar_t));
#elif defined(_WIN64)
  // The Win64 build: 64-bit pointers, while long stays 32 bits.
  EXPECT_EQ(8u, sizeof(void*));
  EXPECT_EQ(4u, sizeof(long));
  EXPECT_EQ(2u, sizeof(wchar_t));
#elif defined(__x86_64__) || defined(__aarch64__)
  EXPECT_EQ(8u, sizeof(void*));
#endif
  EXPECT_EQ(sizeof(void*), sizeof(std::uintptr_t));
}

TEST(BuildInfra, HookProgramPathPointsAtBuiltProgram) {
#ifndef OXCORE_HOOK_EXE
  GTEST_SKIP() << "no fileop-hook target in this build";
#else
  const std::string path = OXCORE_HOOK_EXE;
#if defined(_WIN32)
  // Under Wine the Unix root is drive Z:.
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ("Z:\\", path.substr(0, 3));
  EXPECT_EQ(std::string::npos, path.find('/'));
  EXPECT_EQ(".exe", path.substr(path.size() - 4));
#else
  EXPECT_EQ('/', path.front());
#endif
  EXPECT_TRUE(fileExists(OXCORE_HOOK_EXE)) << path;
#endif
}

#ifdef OXCORE_SERVER_EXE
TEST(BuildInfra, ServerProgramPathPointsAtBuiltProgram) {
  EXPECT_TRUE(fileExists(OXCORE_SERVER_EXE)) << OXCORE_SERVER_EXE;
}
#endif

TEST(BuildInfra, TestsSourceDirIsReadable) {
  const std::string self = std::string(OXCORE_TESTS_SOURCE_DIR) +
#if defined(_WIN32)
                           "\\base\\infra_smoke_test.cpp";
#else
                           "/base/infra_smoke_test.cpp";
#endif
  EXPECT_TRUE(fileExists(self.c_str())) << self;
}

}  // namespace
