// The process environment on both backends. Expectations that differ per backend are chosen at
// run time from the null device's name ("NUL" on Win32, "/dev/null" on POSIX).
#include "oxcore/system/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/system/sys_error.h"
#include "tests/support/sys_support.h"

namespace oxcore::system {
namespace {

using data::IOXString;
using systest::Narrow;

WinEnvironment* Env() { return WinEnvironment::Instance(); }

bool IsWin32() { return Env()->GetNullDevice()->Equals(data::Literal("NUL")); }

IOXString* S(const char16_t* text) { return data::NewString(kAutoRelease, text); }
IOXString* S(const std::string& text) {
  std::u16string units(text.begin(), text.end());
  return data::NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()));
}

const char* HomeVariable() { return IsWin32() ? "USERPROFILE" : "HOME"; }
char16_t Separator() { return IsWin32() ? u'\\' : u'/'; }

// Sets (or with null removes) a variable for the scope and puts the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char16_t* value) : name_(S(std::string(name))) {
    old_ = Env()->GetVariable(name_, nullptr);
    Env()->SetVariable(name_, value != nullptr ? S(value) : nullptr);
  }
  ~ScopedVariable() { Env()->SetVariable(name_, old_); }

 private:
  Ref<IOXString> name_;
  Ref<IOXString> old_;
};

class EnvironmentTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

// --- Variables -------------------------------------------------------------------------------

TEST_F(EnvironmentTest, GetVariableOfUnsetNameReturnsTheDefaultObjectItself) {
  IOXString* name = S(u"OXCORE_ENV_TEST_NEVER_SET");
  IOXString* fallback = S(u"fallback");
  EXPECT_EQ(fallback, Env()->GetVariable(name, fallback));
  EXPECT_EQ(nullptr, Env()->GetVariable(name, nullptr));
}

TEST_F(EnvironmentTest, SetThenGetRoundTripsAndNullRemoves) {
  IOXString* name = S(u"OXCORE_ENV_TEST_ROUND_TRIP");
  const char16_t* const kValues[] = {u"value 1", u"a=b", u"C:\\some dir\\x", u"\u00e9\u20ac"};
  for (const char16_t* value : kValues) {
    Env()->SetVariable(name, S(value));
    IOXString* got = Env()->GetVariable(name, nullptr);
    ASSERT_NE(nullptr, got) << Narrow(value);
    EXPECT_TRUE(got->Equals(S(value))) << Narrow(value) << " read back as " << Narrow(got);
  }
  Env()->SetVariable(name, nullptr);
  IOXString* fallback = S(u"gone");
  EXPECT_EQ(fallback, Env()->GetVariable(name, fallback));
  Env()->SetVariable(name, nullptr);  // removing a missing variable is no failure
}

TEST_F(EnvironmentTest, EmptyValueReadsAsEmptyString) {
  IOXString* name = S(u"OXCORE_ENV_TEST_EMPTY");
  Env()->SetVariable(name, S(u""));
  IOXString* got = Env()->GetVariable(name, S(u"default"));
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0, got->Length()) << Narrow(got);
  Env()->SetVariable(name, nullptr);
}

TEST_F(EnvironmentTest, LongValueIsReadCompletely) {
  std::string value(5000, 'x');
  value += "end";
  ScopedVariable variable("OXCORE_ENV_TEST_LONG", nullptr);
  Env()->SetVariable(S(u"OXCORE_ENV_TEST_LONG"), S(value));
  EXPECT_EQ(value, Narrow(Env()->GetVariable(S(u"OXCORE_ENV_TEST_LONG"), nullptr)));
}

TEST_F(EnvironmentTest, NullNamesRaiseNullPtr) {
  EXPECT_THROW(Env()->GetVariable(nullptr, nullptr), base::OXNullPtr);
  EXPECT_THROW(Env()->SetVariable(nullptr, S(u"x")), base::OXNullPtr);
}

TEST_F(EnvironmentTest, PosixRefusesNamesTheSystemCannotHold) {
  if (IsWin32()) GTEST_SKIP() << "POSIX rule";
  const char16_t* const kNames[] = {u"A=B", u"", u"=X"};
  for (const char16_t* name : kNames) {
    try {
      Env()->SetVariable(S(name), S(u"v"));
      ADD_FAILURE() << "no exception for '" << Narrow(name) << "'";
    } catch (const OXSysError& error) {
      EXPECT_EQ(22, error.Code()) << Narrow(name);
      EXPECT_EQ(0, Narrow(error.Message()).rfind("setenv('" + Narrow(name) + "') failed", 0))
          << Narrow(error.Message());
    }
    IOXString* fallback = S(u"none");
    EXPECT_EQ(fallback, Env()->GetVariable(S(name), fallback)) << Narrow(name);
  }
}

TEST_F(EnvironmentTest, GetVariablesSplitsAtTheFirstEqualsAndSkipsHiddenEntries) {
  ScopedVariable withEquals("OXCORE_ENV_TEST_EQ", u"a=b=c");
  ScopedVariable plain("OXCORE_ENV_TEST_PLAIN", u"plain");
  // Win32 accepts names that begin with "=" (the runtime keeps per-drive directories so).
  IOXString* hidden = S(u"=OXCORE_ENV_TEST_HIDDEN");
  if (IsWin32()) {
    Env()->SetVariable(hidden, S(u"x"));
    EXPECT_EQ("x", Narrow(Env()->GetVariable(hidden, nullptr)));
  }
  data::IOXMutableMap* variables = Env()->GetVariables();
  if (IsWin32()) Env()->SetVariable(hidden, nullptr);
  ASSERT_NE(nullptr, variables);

  IOXType* value = variables->Get(S(u"OXCORE_ENV_TEST_EQ"));
  ASSERT_NE(nullptr, value);
  EXPECT_EQ("a=b=c", Narrow(Cast<IOXString>(value)));
  value = variables->Get(S(u"OXCORE_ENV_TEST_PLAIN"));
  ASSERT_NE(nullptr, value);
  EXPECT_EQ("plain", Narrow(Cast<IOXString>(value)));

  // No key is empty or begins with "=" (Win32 keeps entries such as "=C:=C:\dir" natively).
  data::MapIterator* entries = variables->Iterator();
  int32_t seen = 0;
  while (entries->HasNext()) {
    data::IOXMap::Pair pair{};
    entries->Next(pair);
    const IOXString* key = Cast<IOXString>(pair.key);
    ASSERT_GT(key->Length(), 0);
    EXPECT_NE(u'=', key->CharAt(0)) << Narrow(key);
    EXPECT_EQ(std::string::npos, Narrow(key).find("OXCORE_ENV_TEST_HIDDEN")) << Narrow(key);
    ++seen;
  }
  EXPECT_EQ(variables->Count(), seen);

  // A fresh map every time, which the caller may change.
  data::IOXMutableMap* again = Env()->GetVariables();
  EXPECT_NE(variables, again);
  again->Remove(S(u"OXCORE_ENV_TEST_PLAIN"));
  EXPECT_NE(nullptr, variables->Get(S(u"OXCORE_ENV_TEST_PLAIN")));
}

// --- Process ---------------------------------------------------------------------------------

TEST_F(EnvironmentTest, GetArgumentsIsCachedAndStartsWithTheProgram) {
  data::IOXList* arguments = Env()->GetArguments();
  ASSERT_NE(nullptr, arguments);
  EXPECT_EQ(arguments, Env()->GetArguments());
  EXPECT_EQ(nullptr, dynamic_cast<data::IOXMutableList*>(arguments));
  ASSERT_GE(arguments->Count(), 1);
  const IOXString* program = Cast<IOXString>(arguments->Get(0));
  const std::string name = Narrow(WinEnvironment::FileNameOf(program));
  EXPECT_EQ(0u, name.rfind("oxcore_system_tests", 0)) << Narrow(program);
  for (int32_t i = 0; i < arguments->Count(); ++i)
    EXPECT_NE(nullptr, dynamic_cast<IOXString*>(arguments->Get(static_cast<uint32_t>(i))));
}

TEST_F(EnvironmentTest, GetExecutablePathNamesTheTestBinary) {
  IOXString* path = Env()->GetExecutablePath();
  const std::string expected = IsWin32() ? "oxcore_system_tests.exe" : "oxcore_system_tests";
  EXPECT_EQ(expected, Narrow(WinEnvironment::FileNameOf(path))) << Narrow(path);
  EXPECT_TRUE(std::filesystem::path(Narrow(path)).is_absolute()) << Narrow(path);
}

TEST_F(EnvironmentTest, GetProcessIdIsTheRealPid) {
  EXPECT_EQ(static_cast<uint32_t>(::getpid()), Env()->GetProcessId());
}

TEST_F(EnvironmentTest, GetCurrentUserNameIsNotEmpty) {
  IOXString* user = Env()->GetCurrentUserName();
  ASSERT_NE(nullptr, user);
  EXPECT_GT(user->Length(), 0);
}

// --- Paths -----------------------------------------------------------------------------------

struct PathCase {
  const char16_t* first;
  const char16_t* second;  // unused by FileNameOf
  const char16_t* expected;
};

TEST_F(EnvironmentTest, FileNameOfGivesTheLastComponent) {
  const PathCase kWin32[] = {
      {u"C:\\dir\\sub\\", nullptr, u"sub"},
      {u"C:\\dir\\file.txt", nullptr, u"file.txt"},
      {u"file.txt", nullptr, u"file.txt"},
      {u"C:/dir/sub/", nullptr, u"sub"},
  };
  const PathCase kPosix[] = {
      {u"/dir/sub/", nullptr, u"sub"},
      {u"/dir/file.txt", nullptr, u"file.txt"},
      {u"file.txt", nullptr, u"file.txt"},
      {u"a//", nullptr, u"a"},
      {u"/", nullptr, u"/"},
      {u"", nullptr, u""},
      {u"dir\\name", nullptr, u"dir\\name"},  // a backslash is an ordinary character here
  };
  const bool win32 = IsWin32();
  const PathCase* cases = win32 ? kWin32 : kPosix;
  const std::size_t count = win32 ? std::size(kWin32) : std::size(kPosix);
  for (std::size_t i = 0; i < count; ++i) {
    IOXString* got = WinEnvironment::FileNameOf(S(cases[i].first));
    EXPECT_EQ(Narrow(cases[i].expected), Narrow(got)) << "path: " << Narrow(cases[i].first);
  }
  EXPECT_THROW(WinEnvironment::FileNameOf(nullptr), base::OXNullPtr);
}

TEST_F(EnvironmentTest, CombinePathJoinsAndNormalizes) {
  const PathCase kWin32[] = {
      // Inner forward slashes are converted after joining.
      {u"C:\\dir", u"sub/inner/file.txt", u"C:\\dir\\sub\\inner\\file.txt"},
      // A leading forward slash becomes a backslash first: relative to the root.
      {u"C:\\dir", u"/sub/x", u"C:\\sub\\x"},
      {u"C:\\dir\\", u"file", u"C:\\dir\\file"},
      {u"C:/dir/", u"file", u"C:\\dir\\file"},
      {u"C:\\dir\\a", u"..\\b", u"C:\\dir\\b"},
  };
  const PathCase kPosix[] = {
      {u"/dir", u"sub/inner/file.txt", u"/dir/sub/inner/file.txt"},
      {u"/dir", u"/abs/x", u"/abs/x"},  // an absolute second path wins
      {u"/dir/", u"file", u"/dir/file"},
      {u"/dir/a", u"../b", u"/dir/b"},
      {u"/dir", u"./x/./y/", u"/dir/x/y/"},
      {u"a//b", u"c", u"a/b/c"},
      {u"/", u"../..", u"/"},
      {u"a", u"../../b", u"../b"},
      {u"a", u"..", u"."},
      {u"", u"x", u"x"},
      {u"x", u"", u"x"},
      {u"", u"", u""},
  };
  const bool win32 = IsWin32();
  const PathCase* cases = win32 ? kWin32 : kPosix;
  const std::size_t count = win32 ? std::size(kWin32) : std::size(kPosix);
  for (std::size_t i = 0; i < count; ++i) {
    IOXString* got = WinEnvironment::CombinePath(S(cases[i].first), S(cases[i].second));
    EXPECT_EQ(Narrow(cases[i].expected), Narrow(got))
        << "CombinePath('" << Narrow(cases[i].first) << "', '" << Narrow(cases[i].second) << "')";
  }
  EXPECT_THROW(WinEnvironment::CombinePath(nullptr, S(u"x")), base::OXNullPtr);
  EXPECT_THROW(WinEnvironment::CombinePath(S(u"x"), nullptr), base::OXNullPtr);
}

TEST_F(EnvironmentTest, CombinePathOfTooLongPathFailsOnWin32) {
  if (!IsWin32()) GTEST_SKIP() << "POSIX paths have no fixed limit";
  std::u16string longName(300, u'x');
  try {
    WinEnvironment::CombinePath(S(u"C:\\dir"), S(longName.c_str()));
    ADD_FAILURE() << "no exception";
  } catch (const base::OXException& error) {
    EXPECT_EQ(0u, Narrow(error.Message()).rfind("PathCombine('C:\\dir, xxx", 0))
        << Narrow(error.Message());
  }
}

TEST_F(EnvironmentTest, ToBackslashesConvertsOnlyOnWin32) {
  IOXString* leading = S(u"/a/b");
  IOXString* trailing = S(u"a/b/");
  IOXString* inner = S(u"a/b");
  EXPECT_EQ(inner, WinEnvironment::ToBackslashes(inner));
  if (IsWin32()) {
    EXPECT_EQ("\\a\\b", Narrow(WinEnvironment::ToBackslashes(leading)));
    EXPECT_EQ("a\\b\\", Narrow(WinEnvironment::ToBackslashes(trailing)));
  } else {
    EXPECT_EQ(leading, WinEnvironment::ToBackslashes(leading));
    EXPECT_EQ(trailing, WinEnvironment::ToBackslashes(trailing));
  }
  EXPECT_THROW(WinEnvironment::ToBackslashes(nullptr), base::OXNullPtr);
}

// --- Directories -----------------------------------------------------------------------------

TEST_F(EnvironmentTest, GetHomeDirectoryFallsBackToTheNullDevice) {
  {
    ScopedVariable unset(HomeVariable(), nullptr);
    IOXString* home = Env()->GetHomeDirectory();
    EXPECT_TRUE(home->Equals(Env()->GetNullDevice())) << Narrow(home);
    EXPECT_EQ(IsWin32() ? "NUL" : "/dev/null", Narrow(home));
  }
  ScopedVariable set(HomeVariable(), u"/some/home");
  EXPECT_EQ("/some/home", Narrow(Env()->GetHomeDirectory()));
}

// Puts the working directory back however the test ends.
class WorkingDirectoryTest : public EnvironmentTest {
 protected:
  void SetUp() override { saved_ = Env()->GetWorkingDirectory(); }
  void TearDown() override { Env()->SetWorkingDirectory(saved_); }

  Ref<IOXString> saved_;
};

TEST_F(WorkingDirectoryTest, SetThenGetRoundTrips) {
  const std::filesystem::path before = std::filesystem::current_path();
  EXPECT_TRUE(std::filesystem::equivalent(before, Narrow(saved_))) << Narrow(saved_);

  IOXString* temp = Env()->GetTempFolder();
  Env()->SetWorkingDirectory(temp);
  IOXString* now = Env()->GetWorkingDirectory();
  std::string tempDir = Narrow(temp);
  tempDir.pop_back();  // the trailing separator (some file-system libraries refuse it)
  EXPECT_TRUE(std::filesystem::equivalent(Narrow(now), tempDir))
      << Narrow(now) << " vs " << tempDir;
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), tempDir));

  Env()->SetWorkingDirectory(saved_);
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), before));
}

TEST_F(WorkingDirectoryTest, MissingDirectoryRaisesFileNotFound) {
  IOXString* missing = Env()->GetTempDirectory(S(u"oxcore-env-test-no-such-dir"));
  try {
    Env()->SetWorkingDirectory(missing);
    ADD_FAILURE() << "no exception";
  } catch (const io::OXFileNotFound& error) {
    const std::string prefix = IsWin32() ? "SetCurrentDirectory('" : "chdir('";
    EXPECT_EQ(0u, Narrow(error.Message()).rfind(prefix + Narrow(missing) + "') failed", 0))
        << Narrow(error.Message());
    EXPECT_TRUE(error.Code() == 2 || error.Code() == 3) << error.Code();
  }
  EXPECT_THROW(Env()->SetWorkingDirectory(nullptr), base::OXNullPtr);
}

TEST_F(EnvironmentTest, GetTempFolderEndsWithTheSeparatorAndExists) {
  IOXString* temp = Env()->GetTempFolder();
  ASSERT_GT(temp->Length(), 0);
  EXPECT_EQ(Separator(), temp->CharAt(temp->Length() - 1)) << Narrow(temp);
  EXPECT_TRUE(std::filesystem::is_directory(Narrow(temp))) << Narrow(temp);

  EXPECT_TRUE(Env()->GetTempDirectory(nullptr)->Equals(temp));
  IOXString* sub = Env()->GetTempDirectory(S(u"oxcore-sub"));
  EXPECT_TRUE(sub->Equals(WinEnvironment::CombinePath(temp, S(u"oxcore-sub")))) << Narrow(sub);
  EXPECT_EQ("oxcore-sub", Narrow(WinEnvironment::FileNameOf(sub)));
}

TEST_F(EnvironmentTest, PosixTempFolderFollowsTmpdir) {
  if (IsWin32()) GTEST_SKIP() << "POSIX rule";
  struct Case {
    const char16_t* tmpdir;  // null: unset
    const char* expected;
  };
  const Case kCases[] = {
      {u"/var/tmp", "/var/tmp/"}, {u"/var/tmp/", "/var/tmp/"}, {u"", "/tmp/"}, {nullptr, "/tmp/"}};
  for (const Case& c : kCases) {
    ScopedVariable tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(c.expected, Narrow(Env()->GetTempFolder()))
        << "TMPDIR: " << (c.tmpdir ? Narrow(c.tmpdir) : "(unset)");
  }
}

TEST_F(EnvironmentTest, GetAppDataDirectoryWithAndWithoutSubPath) {
  IOXString* folder = Env()->GetAppDataDirectory(nullptr);
  ASSERT_NE(nullptr, folder);
  EXPECT_GT(folder->Length(), 0);
  EXPECT_TRUE(std::filesystem::path(Narrow(folder)).is_absolute()) << Narrow(folder);
  IOXString* sub = Env()->GetAppDataDirectory(S(u"Vendor/Product"));
  EXPECT_TRUE(sub->Equals(WinEnvironment::CombinePath(folder, S(u"Vendor/Product"))))
      << Narrow(sub);
  const std::string expected =
      Narrow(folder) + (IsWin32() ? "\\Vendor\\Product" : "/Vendor/Product");
  EXPECT_EQ(expected, Narrow(sub));
}

TEST_F(EnvironmentTest, PosixAppDataDirectoryIsTheXdgDataFolder) {
  if (IsWin32()) GTEST_SKIP() << "POSIX rule";
  struct Case {
    const char16_t* xdg;   // null: unset
    const char16_t* home;  // null: unset
    const char* expected;  // null: raises
  };
  const Case kCases[] = {
      {u"/xdg/data", u"/home/u", "/xdg/data"},
      {u"relative/data", u"/home/u", "/home/u/.local/share"},
      {nullptr, u"/home/u/", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr},
      {u"relative", u"", nullptr},
  };
  for (const Case& c : kCases) {
    ScopedVariable xdg("XDG_DATA_HOME", c.xdg);
    ScopedVariable home("HOME", c.home);
    const std::string label = std::string("XDG_DATA_HOME=") + (c.xdg ? Narrow(c.xdg) : "(unset)") +
                              " HOME=" + (c.home ? Narrow(c.home) : "(unset)");
    if (c.expected == nullptr) {
      try {
        Env()->GetAppDataDirectory(nullptr);
        ADD_FAILURE() << "no exception: " << label;
      } catch (const base::OXException& error) {
        EXPECT_EQ("GetAppDataDirectory() failed", Narrow(error.Message())) << label;
      }
    } else {
      EXPECT_EQ(c.expected, Narrow(Env()->GetAppDataDirectory(nullptr))) << label;
    }
  }
}

// --- Standard streams ------------------------------------------------------------------------

TEST_F(EnvironmentTest, RedirectStderrToFileAndBack) {
  IOXString* path = Env()->GetTempDirectory(
      S("oxcore-env-stderr-" + std::to_string(Env()->GetProcessId()) + ".txt"));
  const std::string file = Narrow(path);

  std::fflush(stderr);
  const int saved = ::dup(::fileno(stderr));
  ASSERT_GE(saved, 0);
  std::FILE* reopened = Env()->RedirectStderr(path, S(u"w"));
  const bool same = reopened == stderr;
  if (reopened != nullptr) {
    std::fputs("redirected text", reopened);
    std::fflush(reopened);
  }
  // Back to the original standard error, for the log and the test runner.
  ::dup2(saved, ::fileno(stderr));
  ::close(saved);
  std::clearerr(stderr);

  EXPECT_TRUE(same);
  EXPECT_EQ("redirected text", systest::ReadFileBytes(file.c_str()));
  std::remove(file.c_str());

  EXPECT_THROW(Env()->RedirectStderr(nullptr, S(u"w")), base::OXNullPtr);
  EXPECT_THROW(Env()->RedirectStderr(path, nullptr), base::OXNullPtr);
}

TEST_F(EnvironmentTest, RedirectFailureNamesTheCallPathAndMode) {
  IOXString* missing = Env()->GetTempDirectory(S(u"oxcore-env-no-such-dir/in.txt"));
  const std::string expected = std::string(IsWin32() ? "_wfreopen('" : "freopen('") +
                               Narrow(missing) + "', 'r', stdin) failed <";
  try {
    Env()->RedirectStdin(missing, S(u"r"));
    ADD_FAILURE() << "no exception";
  } catch (const OXSysError& error) {
    EXPECT_EQ(0u, Narrow(error.Message()).rfind(expected, 0)) << Narrow(error.Message());
    EXPECT_STREQ(kCategoryPosix, error.Category());
    EXPECT_EQ(2, error.Code());
  }
  // The failed re-open closed standard input: give it the null device again.
  EXPECT_NE(nullptr, Env()->RedirectStdin(Env()->GetNullDevice(), S(u"r")));
}

}  // namespace
}  // namespace oxcore::system
