// The Win32 call wrappers against the real system: failures raise the class their code selects,
// with the call's own message; successes (including the clean-last-error zero results) return.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/win32/win32_calls.h"
#include "tests/support/sys_support.h"

namespace oxcore::win32 {
namespace {

using system::OXSysError;
using systest::Narrow;
using systest::SysFailure;

// Calls the wrappers with arguments that make the system refuse, and then with valid ones,
// checking the raised error in the first case and the returned value in the second. Fail captures
// an error and checks its category, and SystemText supplies the system's wording, so expected
// messages do not depend on the system's language. Some tests create files, variables or handles,
// and they remove these again at the end of the test body.
class Win32CallsTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

std::string SystemText(uint32_t code) {
  unichar buffer[system::kSystemErrorTextSize];
  return Narrow(system::SystemErrorText(code, buffer));
}

// A null type means the call succeeded, so the category is checked just when something was raised.
// The caller still has to assert that an error came.
template <class Call>
SysFailure Fail(Call&& call) {
  SysFailure failure = systest::CatchSysError(call);
  if (failure.type != nullptr) {
    EXPECT_EQ(failure.category, "Win32");
  }
  return failure;
}

TEST_F(Win32CallsTest, SystemTextHasNoTrailingLineEnd) {
  const std::string text = SystemText(ERROR_FILE_NOT_FOUND);
  // back() is undefined on an empty string, so this has to stop the test.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text, "N/A");
  // The system ends its message texts with a carriage return and a line feed. Left in place, they
  // would break up the "<code: text>" part of the exception messages.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
}

TEST_F(Win32CallsTest, CreateFileOfMissingFileIsFileNotFound) {
  SysFailure failure = Fail([] {
    OxCreateFile(L"no_such_file.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                 FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(io::OXFileNotFound));
  EXPECT_EQ(failure.code, 2);
  EXPECT_EQ(failure.message, "CreateFile('no_such_file.bin') failed <2: " + SystemText(2) + ">");
  // Looks for a carriage return anywhere, since the system text sits inside the message, before
  // the closing ">".
  EXPECT_EQ(failure.message.find('\r'), std::string::npos);
}

TEST_F(Win32CallsTest, CreateFileOfExistingFileWithCreateNewIsFileExists) {
  // CREATE_ALWAYS makes the file or empties an old one, so the name exists whatever an earlier run
  // left behind. CREATE_NEW must then fail with code 80.
  HANDLE file = OxCreateFile(L"exists_test.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  OxCloseHandle(file);
  SysFailure failure = Fail([] {
    OxCreateFile(L"exists_test.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                 nullptr);
  });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(io::OXFileExists));
  EXPECT_EQ(failure.code, 80);
  ::DeleteFileW(L"exists_test.bin");
}

TEST_F(Win32CallsTest, FailedCallsReportTheirName) {
  struct Case {
    const char* name;
    void (*call)();
  };
  // Lambdas without captures convert to plain function pointers. The rows rely on 0x7ff0 not being
  // an open handle, and on a slot index and an address that the system refuses.
  const Case kCases[] = {
      {"CloseHandle", [] { OxCloseHandle(reinterpret_cast<HANDLE>(0x7ff0)); }},
      {"SetEvent", [] { OxSetEvent(reinterpret_cast<HANDLE>(0x7ff0)); }},
      {"ResetEvent", [] { OxResetEvent(reinterpret_cast<HANDLE>(0x7ff0)); }},
      {"WaitForSingleObject", [] { OxWaitForSingleObject(reinterpret_cast<HANDLE>(0x7ff0), 0); }},
      {"TlsSetValue", [] { OxTlsSetValue(0x7ffffff0u, nullptr); }},
      {"VirtualFree", [] { OxVirtualFree(reinterpret_cast<LPVOID>(0x10), 0, MEM_RELEASE); }},
  };
  for (const Case& c : kCases) {
    SysFailure failure = Fail(c.call);
    ASSERT_NE(failure.type, nullptr) << c.name;
    // The code is not fixed per row. The expected message is built from the code that was
    // reported, so the check covers the format and the function name.
    EXPECT_EQ(failure.message, std::string(c.name) + "() failed <" + std::to_string(failure.code) +
                                   ": " + SystemText(static_cast<uint32_t>(failure.code)) + ">")
        << c.name;
    EXPECT_NE(failure.code, 0) << c.name;
  }
}

TEST_F(Win32CallsTest, FormattedFailuresNameTheirArguments) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  SysFailure proc = Fail([&] { OxGetProcAddress(kernel, "NoSuchProcedure"); });
  ASSERT_NE(proc.type, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test. The code and
  // system text after "<" are left open.
  EXPECT_EQ(proc.message.rfind("GetProcAddress('NoSuchProcedure') failed <", 0), 0u)
      << proc.message;

  SysFailure library = Fail([] { OxLoadLibraryEx(L"no_such_library.dll", 0); });
  ASSERT_NE(library.type, nullptr);
  EXPECT_EQ(library.message.rfind("LoadLibraryEx('no_such_library.dll', 0) failed <", 0), 0u)
      << library.message;

  SysFailure directory = Fail([] { OxSetCurrentDirectory(L"no_such_directory"); });
  ASSERT_NE(directory.type, nullptr);
  EXPECT_EQ(*directory.type, typeid(io::OXFileNotFound));
  EXPECT_EQ(directory.message.rfind("SetCurrentDirectory('no_such_directory') failed <", 0), 0u)
      << directory.message;

  // The variable does not exist, so the zero result is a real failure here, in contrast to the
  // empty variable in the next test.
  SysFailure variable =
      Fail([] { OxGetEnvironmentVariable(L"OXCORE_NO_SUCH_VARIABLE", nullptr, 0); });
  ASSERT_NE(variable.type, nullptr);
  EXPECT_EQ(variable.code, ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(variable.message.rfind("GetEnvironmentVariable('OXCORE_NO_SUCH_VARIABLE') failed <", 0),
            0u)
      << variable.message;
}

// Zero or null from these functions can be a proper result, and only the last error tells it from
// a failure.
TEST_F(Win32CallsTest, ZeroResultsWithCleanLastErrorAreSuccesses) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OXCORE_EMPTY_VARIABLE", L""));
  wchar_t buffer[8] = {L'x'};
  ::SetLastError(ERROR_INVALID_HANDLE);  // left over from an earlier call
  // An empty value has length 0. The stale error set just above must not be taken for a failure of
  // this call.
  EXPECT_EQ(OxGetEnvironmentVariable(L"OXCORE_EMPTY_VARIABLE", buffer, 8), 0u);
  ::SetEnvironmentVariableW(L"OXCORE_EMPTY_VARIABLE", nullptr);

  DWORD index = OxTlsAlloc();
  // A new slot holds null, which is a valid value and must not raise.
  EXPECT_EQ(OxTlsGetValue(index), nullptr);
  int value = 0;
  OxTlsSetValue(index, &value);
  EXPECT_EQ(OxTlsGetValue(index), &value);
  ::TlsFree(index);
}

TEST_F(Win32CallsTest, SuccessfulCallsReturnTheirResults) {
  // The TRUE asks for a manual-reset event, and it starts unsignalled. A successful wait leaves it
  // signalled, so the last wait times out because of OxResetEvent. A time-out is a returned
  // result, not an error.
  HANDLE event = OxCreateEvent(TRUE, FALSE, nullptr, nullptr);
  EXPECT_EQ(OxWaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  OxSetEvent(event);
  EXPECT_EQ(OxWaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  OxResetEvent(event);
  EXPECT_EQ(OxWaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  OxCloseHandle(event);

  HANDLE file = OxCreateFile(L"rw_test.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(OxWriteFile(file, "hello", 5, nullptr), 5u);
  ::SetFilePointer(file, 1, nullptr, FILE_BEGIN);
  char bytes[8] = {};
  // Reading starts at offset 1 of 5 bytes, so a request for 8 gets 4. A short read counts as
  // success.
  EXPECT_EQ(OxReadFile(file, bytes, 8, nullptr), 4u);
  EXPECT_EQ(std::string(bytes, 4), "ello");
  OxCloseHandle(file);
  ::DeleteFileW(L"rw_test.bin");

  int argc = 0;
  // The quotes group the last two words, which gives prog, -i and "two words". The array and its
  // strings are one block, released with a single LocalFree.
  LPWSTR* argv = OxCommandLineToArgvW(L"prog -i \"two words\"", &argc);
  ASSERT_EQ(argc, 3);
  EXPECT_EQ(Narrow(Units(argv[2])), "two words");
  ::LocalFree(argv);

  wchar_t path[MAX_PATH];
  EXPECT_GT(OxGetModuleFileName(nullptr, path, MAX_PATH), 0u);
  EXPECT_GT(OxGetCurrentDirectory(MAX_PATH, path), 0u);
  EXPECT_GT(OxGetTempPath(MAX_PATH, path), 0u);
  // The size is both input and output: it passes in the buffer's capacity and receives the length.
  DWORD size = MAX_PATH;
  EXPECT_TRUE(OxGetUserName(path, &size));
  LPWCH block = OxGetEnvironmentStrings();
  ::FreeEnvironmentStringsW(block);
  EXPECT_NE(OxGetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTickCount"), nullptr);
}

// A process without a standard error has a null handle, which the system does not treat as a
// failure. Failure is reported as INVALID_HANDLE_VALUE, so null has to come back without an
// exception.
TEST_F(Win32CallsTest, NullStandardHandleIsReturnedUnchanged) {
  systest::ScopedNoStdError noStdError;
  EXPECT_EQ(OxGetStdHandle(STD_ERROR_HANDLE), nullptr);
}

TEST_F(Win32CallsTest, VirtualAllocFailureNamesTheSize) {
  // All of the address space but one page: no process gets that. A 64-bit size is named whole.
  const SIZE_T size = ~static_cast<SIZE_T>(0xFFF);
  SysFailure failure =
      Fail([size] { OxVirtualAlloc(size, nullptr, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); });
  ASSERT_NE(failure.type, nullptr);
  // The size is printed in hexadecimal. If a 64-bit value were cut to 32 bits on the way, the text
  // would read fffff000 and the first prefix would not match.
  const std::string expected = sizeof(SIZE_T) == 8
                                   ? "VirtualAlloc(size = fffffffffffff000) failed <"
                                   : "VirtualAlloc(size = fffff000) failed <";
  EXPECT_EQ(failure.message.rfind(expected, 0), 0u) << failure.message;
}

}  // namespace
}  // namespace oxcore::win32
