// The errno checks of the POSIX backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <typeinfo>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"
#include "tests/support/sanitizers.h"
#include "tests/support/sys_support.h"

namespace oxcore::system::posix {
namespace {

using systest::Narrow;
using systest::SysFailure;

// Drives the call checkers with real failing system calls and with hand-set errno values, then
// compares the class, category, code and message of what was raised. Failures pass through Catch,
// which turns an exception into a plain SysFailure, so a test can assert on it after the exception
// is gone. The pool in the fixture is open while the test body runs.
class PosixCallsTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

// A null type in the result means that nothing was raised, so the tests assert on it before they
// dereference it.
template <class Call>
SysFailure Catch(Call&& call) {
  return systest::CatchSysError(call);
}

TEST_F(PosixCallsTest, CheckPassesResultsAndRaisesForNegativeOnes) {
  // Zero and positive results both count as success, and a long passes through as well as an int.
  EXPECT_EQ(Check(0, "close"), 0);
  EXPECT_EQ(Check(7, "read"), 7);
  EXPECT_EQ(Check(70000L, "read"), 70000L);

  // open() returns -1 and leaves ENOENT in errno. Check picks that up and builds "open() failed
  // <2: ...>" from the bare function name.
  SysFailure failure = Catch([] { Check(::open("/nonexistent-dir/file", O_RDONLY), "open"); });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(io::OXFileNotFound));
  EXPECT_EQ(failure.category, "Posix");
  EXPECT_EQ(failure.code, ENOENT);
  EXPECT_EQ(failure.message, std::string("open() failed <2: ") + PosixErrorText(ENOENT) + ">");
}

TEST_F(PosixCallsTest, NotADirectoryIsFileNotFound) {
  // A path through a regular file.
  SysFailure failure = Catch([] { Check(::open("/dev/null/child", O_RDONLY), "open"); });
  ASSERT_NE(failure.type, nullptr);
  // ENOTDIR shares its class with ENOENT, but the code still tells the two apart.
  EXPECT_EQ(*failure.type, typeid(io::OXFileNotFound));
  EXPECT_EQ(failure.code, ENOTDIR);
}

// The pthread functions return their error number and do not report through errno, so CheckCode
// judges the value it is given: 0 passes, anything else here is raised as that code.
TEST_F(PosixCallsTest, CheckCodeRaisesForReturnedErrorValues) {
  CheckCode(0, "pthread_mutex_lock");
  SysFailure failure = Catch([] { CheckCode(EACCES, "pthread_mutex_lock"); });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(OXAccessDenied));
  EXPECT_EQ(failure.message,
            std::string("pthread_mutex_lock() failed <13: ") + PosixErrorText(EACCES) + ">");

  if (sanitizers::kThread)
    GTEST_SKIP() << "needs ASan or no sanitizer: the thread sanitizer reports the unlock of an "
                    "unlocked mutex that gives the error code";
  pthread_mutex_t mutex;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The error-checking type is essential: unlocking a default mutex that is not locked is
  // undefined, while this type must answer with EPERM.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex, &attributes);
  SysFailure unlock =
      Catch([&] { CheckCode(pthread_mutex_unlock(&mutex), "pthread_mutex_unlock"); });
  ASSERT_NE(unlock.type, nullptr);
  // EPERM has no class of its own and gives the general OXSysError, unlike EACCES above.
  EXPECT_EQ(*unlock.type, typeid(OXSysError));
  EXPECT_EQ(unlock.code, EPERM);
  pthread_mutex_destroy(&mutex);
  pthread_mutexattr_destroy(&attributes);
}

TEST_F(PosixCallsTest, FailReadsErrnoAtOnce) {
  // No system call is made here. Fail has no result to judge and raises whatever errno holds on
  // entry.
  errno = EEXIST;
  SysFailure failure = Catch([] { Fail("mkdir"); });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(io::OXFileExists));
  EXPECT_EQ(failure.code, EEXIST);
}

TEST_F(PosixCallsTest, CheckRetryRepeatsInterruptedCalls) {
  int calls = 0;
  // The first two rounds return -1 with EINTR and are repeated. The third returns 42, so the
  // counter ends at 3.
  int result = CheckRetry("read", [&] {
    ++calls;
    if (calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 3);

  SysFailure failure = Catch([] {
    // Any error other than EINTR has to end the loop. This callable fails the same way each time,
    // so retrying on ENOSPC would never return.
    CheckRetry("write", [] {
      errno = ENOSPC;
      return -1;
    });
  });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(io::OXDiskFull));
}

TEST_F(PosixCallsTest, SystemTextIsNotAvailableWithoutAWin32Table) {
  unichar buffer[kSystemErrorTextSize];
  // Code 2 has a POSIX text, but this function deals in Win32 codes and falls back to "N/A" on
  // this backend.
  EXPECT_EQ(Narrow(SystemErrorText(2, buffer)), "N/A");
}

}  // namespace
}  // namespace oxcore::system::posix
