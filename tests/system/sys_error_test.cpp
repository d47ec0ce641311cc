// System errors: the two code tables, the message formats and the wait-time conversion. These run
// on both backends; the real wrapper failures are in the backend-specific suites.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <typeinfo>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/util/stack_trace.h"
#include "tests/support/sys_support.h"

namespace oxcore::system {
namespace {

using systest::Narrow;

// Throws system errors by number and checks which exception class each number selects, how the
// message is put together and what the exception keeps. Catch runs a throwing callable and copies
// the exception's details into a Caught, which the tests then compare. The same number can mean
// different things as a Win32 code and as an errno value, so each category has its own table of
// cases. The last tests cover where a stack trace begins and how seconds become wait times.
class SysErrorTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

// The text may lie in the local buffer, so it is converted to a std::string before the buffer goes
// out of scope.
std::string SystemText(uint32_t code) {
  unichar buffer[kSystemErrorTextSize];
  return Narrow(SystemErrorText(code, buffer));
}

// Holds copies because the exception dies with its handler. The type pointer may be kept, since
// type_info objects live until the program ends.
struct Caught {
  const std::type_info* type = nullptr;
  std::string message;
  bool isSysError = false;
  std::string category;
  int32_t code = 0;
};

// The OXSysError handler must come first: the first matching handler wins, and the library base
// handler below would also take system errors and lose their category and code. If nothing is
// thrown, type stays null. Exceptions of other kinds pass through.
template <class Throw>
Caught Catch(Throw&& body) {
  Caught caught;
  try {
    body();
  } catch (const OXSysError& error) {
    // typeid on a reference gives the dynamic type, so a derived class such as OXFileNotFound is
    // seen as itself.
    caught.type = &typeid(error);
    caught.message = Narrow(error.Message());
    caught.isSysError = true;
    // Building a std::string from a null pointer is undefined, so a missing category is replaced
    // by a visible marker.
    caught.category = error.Category() != nullptr ? error.Category() : "(null)";
    caught.code = error.Code();
  } catch (const base::IOXException& error) {
    caught.type = &typeid(error);
    caught.message = Narrow(error.Message());
  }
  return caught;
}

// The type is held by reference because type_info cannot be copied.
struct ClassCase {
  int32_t code;
  const std::type_info& type;
};

TEST_F(SysErrorTest, Win32CodesChooseTheirClass) {
  // The last rows guard against mixing the tables: 17, 28, 13 and 20 select special classes as
  // errno values, but as Win32 codes they must give the plain OXSysError.
  const ClassCase kCases[] = {
      {2, typeid(io::OXFileNotFound)},   {3, typeid(io::OXFileNotFound)},
      {15, typeid(io::OXFileNotFound)},  {18, typeid(io::OXFileNotFound)},
      {53, typeid(io::OXFileNotFound)},  {67, typeid(io::OXFileNotFound)},
      {161, typeid(io::OXFileNotFound)}, {206, typeid(io::OXFileNotFound)},
      {5, typeid(OXAccessDenied)},       {80, typeid(io::OXFileExists)},
      {183, typeid(io::OXFileExists)},   {112, typeid(io::OXDiskFull)},
      {109, typeid(OXSysError)},         {0, typeid(OXSysError)},
      {17, typeid(OXSysError)},          {28, typeid(OXSysError)},
      {13, typeid(OXSysError)},          {20, typeid(OXSysError)},
  };
  for (const ClassCase& c : kCases) {
    Caught caught = Catch([&] { ThrowWin32Error(static_cast<uint32_t>(c.code), "call"); });
    // The assertion ends the test on null, because the next line dereferences the pointer.
    ASSERT_NE(caught.type, nullptr) << "code " << c.code;
    EXPECT_EQ(*caught.type, c.type) << "code " << c.code << " threw " << caught.type->name();
    EXPECT_TRUE(caught.isSysError) << "code " << c.code;
    EXPECT_EQ(caught.category, "Win32") << "code " << c.code;
    EXPECT_EQ(caught.code, c.code) << "code " << c.code;
  }
}

TEST_F(SysErrorTest, PosixValuesChooseTheirClass) {
  // The reverse guard: 3, 5 and 183 select special classes as Win32 codes, yet as errno values
  // they stay plain OXSysError. 10060 is no time-out here either.
  const ClassCase kCases[] = {
      {2, typeid(io::OXFileNotFound)}, {20, typeid(io::OXFileNotFound)},
      {13, typeid(OXAccessDenied)},    {17, typeid(io::OXFileExists)},
      {28, typeid(io::OXDiskFull)},    {22, typeid(OXSysError)},
      {3, typeid(OXSysError)},         {5, typeid(OXSysError)},
      {183, typeid(OXSysError)},       {10060, typeid(OXSysError)},
  };
  for (const ClassCase& c : kCases) {
    Caught caught = Catch([&] { ThrowPosixError(c.code, "call"); });
    ASSERT_NE(caught.type, nullptr) << "errno " << c.code;
    EXPECT_EQ(*caught.type, c.type) << "errno " << c.code << " threw " << caught.type->name();
    EXPECT_EQ(caught.category, "Posix") << "errno " << c.code;
    EXPECT_EQ(caught.code, c.code) << "errno " << c.code;
  }
}

// The time-out class is not an OXSysError, so it has no Code() to ask. The number survives only in
// the message text.
TEST_F(SysErrorTest, Win32TimeOutIsTheIoTimeOutWithoutCode) {
  Caught caught = Catch([] { ThrowWin32Error(10060, "connect(%s)", "pipe"); });
  ASSERT_NE(caught.type, nullptr);
  EXPECT_EQ(*caught.type, typeid(io::OXTimeOut));
  EXPECT_FALSE(caught.isSysError);
  EXPECT_EQ(caught.message, "connect(pipe) <10060: " + SystemText(10060) + ">");
}

TEST_F(SysErrorTest, CategoryOutlivesTheCallersText) {
  // The exception keeps the library's own category text, not the caller's buffer.
  std::string category = "Posix";
  try {
    ThrowSystemError(category.c_str(), 13, data::EmptyString());
  } catch (const OXSysError& error) {
    EXPECT_EQ(typeid(error), typeid(OXAccessDenied));
    // Different addresses show that the exception does not point into the caller's string.
    EXPECT_NE(static_cast<const void*>(error.Category()),
              static_cast<const void*>(category.c_str()));
    // Overwriting the caller's text while the exception is alive would show up in Category() if
    // the pointer were shared.
    category.assign(40, 'x');
    EXPECT_STREQ(error.Category(), "Posix");
  }
}

TEST_F(SysErrorTest, Win32MessageIsFormatThenCodeAndSystemText) {
  // %S takes the UTF-16 argument, while %s in the time-out test above takes a char string.
  Caught caught = Catch([] { ThrowWin32Error(2, "CreateFile('%S') failed", u"C:\\missing.txt"); });
  EXPECT_EQ(caught.message, "CreateFile('C:\\missing.txt') failed <2: " + SystemText(2) + ">");
}

TEST_F(SysErrorTest, FailedCallNamesTheFunction) {
  // Takes a bare function name and adds "() failed" itself, whereas ThrowWin32Error uses its
  // format text as given.
  Caught caught = Catch([] { ThrowFailedCall("ReadFile", 109); });
  ASSERT_NE(caught.type, nullptr);
  EXPECT_EQ(*caught.type, typeid(OXSysError));
  EXPECT_EQ(caught.category, "Win32");
  EXPECT_EQ(caught.code, 109);
  EXPECT_EQ(caught.message, "ReadFile() failed <109: " + SystemText(109) + ">");
}

TEST_F(SysErrorTest, CodeWithoutSystemTextShowsNotAvailable) {
  // No message table holds this code.
  const uint32_t code = 0x2345678u;
  EXPECT_EQ(SystemText(code), "N/A");
  Caught caught = Catch([&] { ThrowFailedCall("CloseHandle", code); });
  // The code appears in decimal: 0x2345678 is 36984440.
  EXPECT_EQ(caught.message, "CloseHandle() failed <36984440: N/A>");
}

TEST_F(SysErrorTest, PosixMessageIsFormatThenValueAndRuntimeText) {
  const std::string text = PosixErrorText(2);
  // These two checks keep the message comparison below from passing merely because both sides say
  // "N/A".
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "N/A");
  Caught caught = Catch([] { ThrowPosixError(2, "_wfreopen(%d) failed", 7); });
  EXPECT_EQ(caught.message, "_wfreopen(7) failed <2: " + text + ">");
}

TEST_F(SysErrorTest, PosixTextIsNotAvailableOutsideTheRuntimeList) {
  // Zero, negative and very large values must not fail the lookup. The number is still printed
  // with its sign, so -22 gives "op <-22: N/A>".
  const int32_t kValues[] = {0, -1, -22, 100000, INT32_MAX};
  for (int32_t value : kValues) {
    EXPECT_STREQ(PosixErrorText(value), "N/A") << "errno " << value;
    Caught caught = Catch([&] { ThrowPosixError(value, "op"); });
    EXPECT_EQ(caught.message, "op <" + std::to_string(value) + ": N/A>") << "errno " << value;
  }
}

TEST_F(SysErrorTest, ThrowSystemErrorUsesTheGivenMessage) {
  // Adopt takes over the reference that Format returned without adding one, so the count starts at
  // 1 and the final check can expect 1 again.
  Ref<data::UTF16String> message = Ref<data::UTF16String>::Adopt(data::Format("ready %d", 1));
  Caught caught = Catch([&] { ThrowSystemError(kCategoryWin32, 183, message.get()); });
  ASSERT_NE(caught.type, nullptr);
  EXPECT_EQ(*caught.type, typeid(io::OXFileExists));
  // A ready message is used unchanged: no code or system text is appended, although the code still
  // selects the class.
  EXPECT_EQ(caught.message, "ready 1");
  EXPECT_EQ(caught.code, 183);
  // The exception kept its own copy; the caller's reference is still its own.
  EXPECT_EQ(message->RefCount(), 1);
}

TEST_F(SysErrorTest, SystemErrorsAreCaughtAsLibraryExceptions) {
  bool caught = false;
  try {
    ThrowWin32Error(5, "OpenProcess");
  } catch (const base::OXException& error) {
    // The handler names the root class, so the cast confirms that the object is still a full
    // OXSysError.
    caught = dynamic_cast<const OXSysError*>(&error) != nullptr;
  }
  EXPECT_TRUE(caught);
}

TEST_F(SysErrorTest, IoThrowFunctionsFormatTheirMessage) {
  // These errors come from the library, not from a system call, so the message is the formatted
  // text with no code after it.
  Caught end = Catch([] { io::ThrowEndOfFile("end of %s after %d bytes", "pipe", 12); });
  ASSERT_NE(end.type, nullptr);
  EXPECT_EQ(*end.type, typeid(io::OXEndOfFile));
  EXPECT_EQ(end.message, "end of pipe after 12 bytes");
  Caught timeOut = Catch([] { io::ThrowTimeOut("read timed out (%d ms)", 250); });
  ASSERT_NE(timeOut.type, nullptr);
  EXPECT_EQ(*timeOut.type, typeid(io::OXTimeOut));
  EXPECT_EQ(timeOut.message, "read timed out (250 ms)");
}

// ---------------------------------------------------------------------------------------------
// Where the trace of a system error starts: in the code that makes it, at every optimization
// level (the constructors of the classes add no frame of their own). The raising function then
// holds the first entry, so the second one is its return address in its caller.

template <class E>
__attribute__((noinline)) void RaiseDirectly(void** returnAddress) {
  *returnAddress = __builtin_extract_return_addr(__builtin_return_address(0));
  // The class is constructed directly, so code 5 plays no part in choosing it. The function must
  // stay out of line, or it would have no frame and no return address of its own to compare.
  throw E(data::Literal("raised here"), kCategoryWin32, 5);
}

TEST_F(SysErrorTest, TraceOfASystemErrorStartsWhereItWasMade) {
  struct Case {
    const char* name;
    void (*raise)(void**);
  };
  const Case cases[] = {
      {"OXSysError", &RaiseDirectly<OXSysError>},
      {"OXAccessDenied", &RaiseDirectly<OXAccessDenied>},
      {"OXFileExists", &RaiseDirectly<io::OXFileExists>},
      {"OXFileNotFound", &RaiseDirectly<io::OXFileNotFound>},
      {"OXDiskFull", &RaiseDirectly<io::OXDiskFull>},
  };
  for (const Case& c : cases) {
    void* returnAddress = nullptr;
    try {
      // The return address is stored before the throw, so it is available in the handler.
      c.raise(&returnAddress);
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const base::IOXException& exception) {
      const auto* trace = static_cast<const util::BackTrace*>(exception.Trace());
      ASSERT_NE(nullptr, trace) << c.name;
      // Frame(1) is read next, which needs at least two entries.
      ASSERT_GE(trace->Count(), 2) << c.name;
      // A constructor that added a frame of its own would push the raising function to entry 1 and
      // make this comparison fail.
      EXPECT_EQ(returnAddress, trace->Frame(1))
          << c.name << ": the second entry is not the raising function's return address";
    }
  }
}

TEST(ToWaitMilliseconds, ConvertsSecondsToWin32WaitTimes) {
  struct Case {
    double seconds;
    uint32_t milliseconds;
  };
  // Fractions are cut off, not rounded: 0.0015 s is 1.5 ms and gives 1. The largest finite wait is
  // 2147483646, reached from 2147483646.5 ms; one millisecond more gives kInfiniteWait. Negative
  // values and NaN give 0, so they never turn into an endless wait.
  const Case kCases[] = {
      {0.0, 0u},
      {0.0015, 1u},
      {0.0009, 0u},
      {1.0, 1000u},
      {2.5, 2500u},
      {2147483.6465, 2147483646u},
      {2147483.6475, kInfiniteWait},
      {3000000.0, kInfiniteWait},
      {1e300, kInfiniteWait},
      {-1.0, 0u},
      {-1e300, 0u},
      {std::numeric_limits<double>::quiet_NaN(), 0u},
      {std::numeric_limits<double>::infinity(), kInfiniteWait},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(ToWaitMilliseconds(c.seconds), c.milliseconds) << "seconds " << c.seconds;
}

}  // namespace
}  // namespace oxcore::system
