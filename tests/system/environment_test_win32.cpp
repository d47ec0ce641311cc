// The Win32 environment against the system itself: the file-name part of a path is what
// PathFindFileNameW finds (less one trailing separator), though it is found without SHLWAPI.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/system/environment.h"
#include "oxcore/win32/win32_calls.h"
#include "tests/support/sys_support.h"

namespace oxcore::system {
namespace {

using systest::Narrow;

// Runs a table of paths through PathFindFileNameW and WinEnvironment::FileNameOf and expects the
// same text from both. The system function is looked up at run time and serves as the reference,
// so no expected names are written down. Its result is shortened by one trailing separator before
// the comparison, and the path itself is printed when a row differs.
TEST(EnvironmentWin32Test, FileNameOfFindsWhatPathFindFileNameFinds) {
  base::AutoReleaseScope pool;
  using Function = LPWSTR(WINAPI*)(LPCWSTR);
  HMODULE shlwapi = ::LoadLibraryW(L"shlwapi.dll");
  ASSERT_NE(shlwapi, nullptr);
  // The detour through void (*)() turns the generic FARPROC into the real signature without a
  // warning about mismatched function types.
  auto find = reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(::GetProcAddress(shlwapi, "PathFindFileNameW")));
  ASSERT_NE(find, nullptr);
  const wchar_t* const paths[] = {
      L"C:\\dir\\sub\\",
      L"C:\\dir\\file.txt",
      L"file.txt",
      L"C:/dir/sub/",
      L"C:\\",
      L"C:",
      L"C:file",
      L"\\\\server\\share",
      L"a\\\\b",
      L"dir\\\\",
      L"\\",
      L"/",
      L"",
      L"a:b:c",
      L"x/y\\z",
      L"dir\\sub\\\\",
      L"::",
      L"a\\/b",
  };
  for (const wchar_t* path : paths) {
    std::wstring expected = find(path);
    // For "C:\dir\sub\" the system gives "sub\", which becomes "sub". The empty check comes first
    // because back() and pop_back() are undefined on an empty string.
    if (!expected.empty() && (expected.back() == L'\\' || expected.back() == L'/')) {
      expected.pop_back();
    }
    data::IOXString* string = data::NewString(kAutoRelease, win32::Units(path));
    EXPECT_EQ(Narrow(data::NewString(kAutoRelease, win32::Units(expected.c_str()))),
              Narrow(WinEnvironment::FileNameOf(string)))
        << Narrow(string);
  }
}

}  // namespace
}  // namespace oxcore::system
