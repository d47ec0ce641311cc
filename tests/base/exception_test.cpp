// The exception family: the throw functions' classes and messages, handlers for base classes,
// rethrow and copy semantics, Log, the required conversion Cast, where traces start, and the
// fatal-error path (death tests).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/util/log.h"
#include "oxcore/util/stack_trace.h"
#include "tests/support/runtime_support.h"

namespace oxcore::rttest {

// A library exception without a trace, for the short fatal form.
class NoTraceException final : public base::IOXException {
 public:
  data::IOXString* Message() const override { return data::Literal("nothing to trace"); }
  // A null trace makes the report of FatalError end after the message line, which the death test
  // for this class checks with a closing $.
  util::IOXStackTrace* Trace() const override { return nullptr; }
  // Log writes nothing, yet the death test still expects the class name and message, so the fatal
  // report has to come from Message and Trace.
  void Log(int32_t) const override {}
};

// The first Write raises OXIllegalState "log channel broken"; later writes go to standard error.
class BreaksOnceChannel final : public io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (!broken_) {
      // The flag is set before the throw because nothing after it runs; otherwise every later
      // write would raise as well.
      broken_ = true;
      base::ThrowIllegalState("log channel broken");
    }
    return io::StdStream::StdError()->Write(buffer, count);
  }
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

 private:
  bool broken_ = false;
};

}  // namespace oxcore::rttest

namespace oxcore::base {
namespace {

using rttest::LogCapture;
using rttest::TextOf;

class ExceptionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the pool opens before the test body and closes
  // after it. Objects autoreleased in the body stay usable to its end.
  AutoReleaseScope pool_;
};

// Message may be null, as it is for an exception made from a null string, so that case is answered
// before TextOf is called.
std::string MessageOf(const IOXException& exception) {
  return exception.Message() == nullptr ? "(null)" : TextOf(exception.Message());
}

// ---------------------------------------------------------------------------------------------
// Throw functions

TEST_F(ExceptionTest, ThrowFunctionsRaiseTheirClassWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* className;
    const char* message;
  };
  // The bounds cases pin down how the reported numbers are derived. With three arguments the index
  // is followed by the lower bound and a count: 7, 2, 3 gives [2:5], since 2 + 3 = 5. For a range,
  // a start beyond the size is reported itself (9 in 8 gives 9); a start inside it leads to the
  // end being reported (2 + 10 gives 12). ThrowBadBuffer blames the length when it is negative and
  // the pointer otherwise, even for length 0.
  const Case cases[] = {
      {"ThrowException format",
       [] { ThrowException("%d items in %@", 3, static_cast<const void*>(data::Literal("box"))); },
       "oxcore::base::OXException", "3 items in box"},
      {"ThrowException string", [] { ThrowException(data::Literal("plain text")); },
       "oxcore::base::OXException", "plain text"},
      {"ThrowIllegalArgument", [] { ThrowIllegalArgument("size < 0"); },
       "oxcore::base::OXIllegalArgument", "size < 0"},
      {"ThrowIllegalState", [] { ThrowIllegalState("state %s", "closed"); },
       "oxcore::base::OXIllegalState", "state closed"},
      {"ThrowUnsupportedOperation", [] { ThrowUnsupportedOperation("no %s here", "Remove"); },
       "oxcore::base::OXUnsupportedOperation", "no Remove here"},
      {"ThrowOutOfRange", [] { ThrowOutOfRange("%u too far", 9u); }, "oxcore::base::OXOutOfRange",
       "9 too far"},
      {"ThrowIndexOutOfBounds 5,0,3", [] { ThrowIndexOutOfBounds(5, 0, 3); },
       "oxcore::base::OXOutOfRange", "Index out of bounds 5  [0:3]"},
      {"ThrowIndexOutOfBounds 7,2,3", [] { ThrowIndexOutOfBounds(7, 2, 3); },
       "oxcore::base::OXOutOfRange", "Index out of bounds 7  [2:5]"},
      {"ThrowIndexOutOfBounds -1,4", [] { ThrowIndexOutOfBounds(-1, 4); },
       "oxcore::base::OXOutOfRange", "Index out of bounds -1  [0:4]"},
      {"ThrowRangeOutOfBounds 2+10 in 8", [] { ThrowRangeOutOfBounds(2, 10, 8); },
       "oxcore::base::OXOutOfRange", "Index out of bounds 12  [0:8]"},
      {"ThrowRangeOutOfBounds 9+1 in 8", [] { ThrowRangeOutOfBounds(9, 1, 8); },
       "oxcore::base::OXOutOfRange", "Index out of bounds 9  [0:8]"},
      {"ThrowRangeOutOfBounds 8+0 in 8", [] { ThrowRangeOutOfBounds(8, 0, 8); },
       "oxcore::base::OXOutOfRange", "Index out of bounds 8  [0:8]"},
      {"ThrowNullPtr", [] { ThrowNullPtr(); }, "oxcore::base::OXNullPtr", ""},
      {"ThrowOutOfMemory", [] { ThrowOutOfMemory(); }, "oxcore::base::OXOutOfMemory",
       "Out of memory"},
      {"ThrowBadCast", [] { ThrowBadCast(typeid(data::IOXString), io::StdStream::StdError()); },
       "oxcore::base::OXBadCast",
       "Cannot cast <oxcore::io::StdStream> to <oxcore::data::IOXString>"},
      {"ThrowBadBuffer -1", [] { ThrowBadBuffer(-1); }, "oxcore::base::OXIllegalArgument",
       "length < 0"},
      {"ThrowBadBuffer 0", [] { ThrowBadBuffer(0); }, "oxcore::base::OXNullPtr", ""},
      {"ThrowBadBuffer 5", [] { ThrowBadBuffer(5); }, "oxcore::base::OXNullPtr", ""},
      {"ThrowEndOfFile", [] { io::ThrowEndOfFile("end of %s", "stream"); },
       "oxcore::io::OXEndOfFile", "end of stream"},
      {"ThrowTimeOut", [] { io::ThrowTimeOut("after %d s", 3); }, "oxcore::io::OXTimeOut",
       "after 3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached when raise returned normally. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const IOXException& exception) {
      // typeid on a reference to a polymorphic object yields its dynamic class, so the exact
      // subclass is checked although the handler names the root interface.
      EXPECT_EQ(c.className, rttest::ClassNameOf(typeid(exception)));
      // This one is fatal because the next line reads the text. ThrowNullPtr must pass it too: its
      // message is an empty string, not null.
      ASSERT_NE(nullptr, exception.Message());
      EXPECT_EQ(c.message, TextOf(exception.Message()));
      EXPECT_NE(nullptr, exception.Trace());
    }
  }
}

TEST_F(ExceptionTest, ExceptionFromANullMessageHasNoMessageButATrace) {
  try {
    // The cast selects the overload that takes a string object; a bare nullptr would not say which
    // overload is meant, as there is also one taking a format.
    ThrowException(static_cast<data::IOXString*>(nullptr));
  } catch (const OXException& exception) {
    EXPECT_EQ(nullptr, exception.Message());
    EXPECT_NE(nullptr, exception.Trace());
  }
}

// Runs raise under a handler for Handler and tells whether that handler was chosen. False covers
// two outcomes, another exception type or no exception at all, so a false result means something
// only beside a true result for the same raise.
template <class Handler>
bool CaughtAs(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const Handler&) {
    return true;
  } catch (...) {
    // Other exceptions are swallowed here, so one that Handler does not match cannot end the
    // calling test.
    return false;
  }
  return false;
}

TEST_F(ExceptionTest, HandlersForBaseClassesCatchTheSubclasses) {
  const std::function<void()> nullPtr = [] { ThrowNullPtr(); };
  const std::function<void()> fileNotFound = [] {
    // Thrown directly from the class, with a message, an error category and a code, instead of
    // through a throw function.
    throw io::OXFileNotFound(data::Literal("gone"), system::kCategoryWin32, 2);
  };
  const std::function<void()> accessDenied = [] {
    throw system::OXAccessDenied(data::Literal("no"), system::kCategoryWin32, 5);
  };
  const std::function<void()> timeOut = [] { io::ThrowTimeOut("late"); };

  EXPECT_TRUE(CaughtAs<OXNullPtr>(nullPtr));
  EXPECT_TRUE(CaughtAs<OXException>(nullPtr));
  EXPECT_TRUE(CaughtAs<IOXException>(nullPtr));
  // A sibling class must not match, which shows that the handlers above matched by inheritance and
  // not because everything is caught.
  EXPECT_FALSE(CaughtAs<OXIllegalArgument>(nullPtr));

  // The io exception for a missing file descends from the system error class, so one handler for
  // OXSysError covers it and OXAccessDenied alike.
  EXPECT_TRUE(CaughtAs<system::OXSysError>(fileNotFound));
  EXPECT_TRUE(CaughtAs<OXException>(fileNotFound));
  EXPECT_TRUE(CaughtAs<IOXException>(fileNotFound));
  EXPECT_FALSE(CaughtAs<io::OXEndOfFile>(fileNotFound));
  EXPECT_TRUE(CaughtAs<system::OXSysError>(accessDenied));
  EXPECT_FALSE(CaughtAs<io::OXFileNotFound>(accessDenied));

  EXPECT_TRUE(CaughtAs<OXException>(timeOut));
  // A time-out is an OXException but not a system error; code that handles just OXSysError lets it
  // pass.
  EXPECT_FALSE(CaughtAs<system::OXSysError>(timeOut));
}

// ---------------------------------------------------------------------------------------------
// Rethrow and copies

TEST_F(ExceptionTest, RethrownExceptionKeepsTheTraceItWasMadeWith) {
  // A borrowed pointer used for comparing identity; the test takes no reference of its own on the
  // trace.
  const util::IOXStackTrace* original = nullptr;
  try {
    try {
      ThrowIllegalState("first %d", 1);
    } catch (const IOXException& exception) {
      original = exception.Trace();
      // A bare throw passes on the same exception object, so no constructor runs that could record
      // a new trace.
      throw;
    }
  } catch (const IOXException& exception) {
    ASSERT_NE(nullptr, original);
    EXPECT_EQ(original, exception.Trace());
    EXPECT_EQ("first 1", MessageOf(exception));
  }

  // Thrown on as a copy: the copy shares the same trace object.
  try {
    try {
      ThrowIllegalState("second");
    } catch (const OXIllegalState& exception) {
      original = exception.Trace();
      // This makes a second exception object. The first one is destroyed once its handler is left,
      // and the trace outlives it through the reference the copy holds.
      throw OXIllegalState(exception);
    }
  } catch (const OXException& exception) {
    ASSERT_NE(nullptr, original);
    EXPECT_EQ(original, exception.Trace());
    EXPECT_EQ("second", MessageOf(exception));
  }
}

// Follows two reference counts through construction, copying and assignment. The text goes 1, 2
// (original), 3 (copy), 4 (assigned) and back to 2 and 1 as the scopes close; the trace goes 1, 2,
// 3 and back to 1. A missing retain or release in any of these steps shows up as a number that is
// off by one.
TEST_F(ExceptionTest, CopySharesTheTraceAndHoldsTheCopyOfTheMessage) {
  data::UTF16String* text = data::NewString(u"shared text");
  {
    OXException original(text);
    EXPECT_EQ(text, original.Message()) << "an immutable string's Copy is itself";
    // One count belongs to the test, which made the string, and one to the exception.
    EXPECT_EQ(2, text->RefCount());
    util::IOXStackTrace* trace = original.Trace();
    ASSERT_NE(nullptr, trace);
    EXPECT_EQ(1, trace->RefCount());
    {
      OXException copy(original);
      EXPECT_EQ(trace, copy.Trace());
      EXPECT_EQ(2, trace->RefCount());
      EXPECT_EQ(text, copy.Message());
      EXPECT_EQ(3, text->RefCount());

      // Starts with a message and a trace of its own, so the assignment has something to replace
      // as well as something to take over.
      OXException assigned(data::Literal("other"));
      assigned = original;
      EXPECT_EQ(trace, assigned.Trace());
      EXPECT_EQ(3, trace->RefCount());
      EXPECT_EQ(4, text->RefCount());
      OXException& same = assigned;  // self-assignment, through an alias the compiler accepts
      assigned = same;
      // Self-assignment must leave both counts as they were: a surplus retain would leak, and
      // releasing before retaining could destroy an object still in use.
      EXPECT_EQ(3, trace->RefCount());
      EXPECT_EQ(4, text->RefCount());
    }
    // Leaving the inner block destroyed both copies, which leaves the original as the sole holder
    // of the trace.
    EXPECT_EQ(1, trace->RefCount());
    EXPECT_EQ(2, text->RefCount());
  }
  EXPECT_EQ(1, text->RefCount());
  // Gives up the test's own reference, after the last check that reads the string.
  Release(text);
}

TEST_F(ExceptionTest, MessageIsAnImmutableCopyOfAMutableString) {
  data::MutableString* text = data::NewMutableString(16);
  text->AppendFormat("before");
  // The message is copied while the exception is being made, so the append further down must not
  // reach it.
  OXException exception(text);
  ASSERT_NE(nullptr, exception.Message());
  // The cast brings both pointers to the same interface type, so the comparison is one of object
  // identity.
  EXPECT_NE(static_cast<data::IOXString*>(text), exception.Message());
  text->AppendFormat(" after");
  EXPECT_EQ("before", TextOf(exception.Message()));
  Release(text);
}

// ---------------------------------------------------------------------------------------------
// Log

TEST_F(ExceptionTest, LogWritesClassMessageAndTrace) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    int32_t level;
    const char* head;  // the first line after the prefix
  };
  // The cases separate an empty message, which leaves nothing after the colon and blank, from a
  // null one, which is written as (null). Their levels differ so that the level name in the prefix
  // is checked too.
  const Case cases[] = {
      {"ThrowNullPtr", [] { ThrowNullPtr(); }, util::kLogError, "oxcore::base::OXNullPtr: "},
      {"null message", [] { ThrowException(static_cast<data::IOXString*>(nullptr)); },
       util::kLogWarn, "oxcore::base::OXException: (null)"},
      {"formatted", [] { ThrowIllegalArgument("size < %d", 0); }, util::kLogFatal,
       "oxcore::base::OXIllegalArgument: size < 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (const IOXException& exception) {
      ASSERT_NE(nullptr, exception.Trace());
      // The capture starts inside the handler, after the exception was raised, so that the text
      // compared is what Log writes.
      LogCapture log;
      exception.Log(c.level);
      // The whole output is one record: a single prefix, the head, then the trace on the next
      // line, each part ended by CR LF. The trace text comes from the same trace object, so the
      // comparison is exact although frame addresses differ between runs.
      const std::string expected = LogCapture::Prefix(util::LevelName(c.level)) + c.head +
                                   "\r\nTrace: " + rttest::DescriptionOf(exception.Trace()) +
                                   "\r\n";
      EXPECT_EQ(expected, log.Text());
      const std::vector<std::string> lines = log.Lines();
      // Fatal, because the next line indexes the first element.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(LogCapture::Prefix(util::LevelName(c.level)) + c.head, lines[0]);
    }
  }
}

TEST_F(ExceptionTest, LogAboveTheLogLevelWritesNothing) {
  try {
    ThrowNullPtr();
  } catch (const IOXException& exception) {
    LogCapture log;
    exception.Log(util::kLogDebug);  // the log's level is INFO
    EXPECT_EQ("", log.Text());
  }
}

// ---------------------------------------------------------------------------------------------
// Cast

TEST_F(ExceptionTest, CastKeepsNullReturnsTheInterfaceOrRaisesBadCast) {
  // Null is passed through without an exception, so callers of Cast have to check for null
  // themselves where it matters.
  EXPECT_EQ(nullptr, Cast<io::IOXChannel>(static_cast<IOXType*>(nullptr)));

  io::StdStream* stream = io::StdStream::StdError();
  // Holding the stream as a plain IOXType hides its class from the compiler, so Cast has to find
  // the interface from the object at run time.
  IOXType* object = stream;
  // The expected value is converted by static_cast because an interface pointer may have a
  // different address from the object pointer it came from.
  EXPECT_EQ(static_cast<io::IOXChannel*>(stream), Cast<io::IOXChannel>(object));
  const IOXType* constObject = stream;
  EXPECT_EQ(static_cast<const io::IOXChannel*>(stream), Cast<io::IOXChannel>(constObject));

  // Adopt takes over the count that NewCounted returned, so the object is released when the test
  // ends, even through a failed assertion.
  Ref<rttest::Counted> counted = Ref<rttest::Counted>::Adopt(rttest::NewCounted(1, nullptr));
  struct Case {
    IOXType* object;
    std::function<void(IOXType*)> cast;
    const char* message;
  };
  // The message must name the object's dynamic class first and the requested interface second. The
  // last case goes through the const overload, which has to fail in the same way.
  const Case cases[] = {
      {stream, [](IOXType* o) { Cast<data::IOXString>(o); },
       "Cannot cast <oxcore::io::StdStream> to <oxcore::data::IOXString>"},
      {counted.get(), [](IOXType* o) { Cast<util::IOXStackTrace>(o); },
       "Cannot cast <oxcore::rttest::Counted> to <oxcore::util::IOXStackTrace>"},
      {counted.get(), [](IOXType* o) { Cast<io::IOXChannel>(static_cast<const IOXType*>(o)); },
       "Cannot cast <oxcore::rttest::Counted> to <oxcore::io::IOXChannel>"},
  };
  for (const Case& c : cases) {
    try {
      c.cast(c.object);
      ADD_FAILURE() << c.message << ": nothing thrown";
    } catch (const OXBadCast& exception) {
      EXPECT_EQ(c.message, MessageOf(exception));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Where a trace starts

volatile int gSink = 0;

// An address just after this function's call in its caller.
__attribute__((noinline)) void* AddressAfterCall() {
  // Level 0 is the address this function returns to, which is why it must not be inlined: the
  // address would then belong to a frame further out. The extract step strips any encoding some
  // targets put on return addresses.
  void* address = __builtin_extract_return_addr(__builtin_return_address(0));
  // The volatile write is a side effect the compiler must keep, so the call cannot be dropped or
  // merged with another.
  gSink = gSink + 1;
  return address;
}

// Records its own position and throws at once, so the code that makes the exception follows the
// recorded address closely. Staying out of line gives it a frame of its own in the trace.
__attribute__((noinline)) void RaiseBaseClass(void** site) {
  *site = AddressAfterCall();
  throw OXException(data::Literal("raised here"));
}

// Here a subclass constructor runs before the base one. The test still expects this function as
// frame 0, so constructor frames must not show in the trace.
__attribute__((noinline)) void RaiseSubclass(void** site) {
  *site = AddressAfterCall();
  throw OXIllegalState(data::Literal("raised here"));
}

// The exception is made inside the library this time, so this function can appear in the trace
// only behind at least one library frame.
__attribute__((noinline)) void RaiseThroughThrowFunction(void** site) {
  *site = AddressAfterCall();
  ThrowNullPtr();
}

// Whether `frame` lies in the code just after `site` (within the same short stretch of a function).
bool JustAfter(const void* site, const void* frame) {
  // The addresses are compared as integers, since ordering pointers to unrelated objects has no
  // defined meaning in C++.
  const auto s = reinterpret_cast<uintptr_t>(site);
  const auto f = reinterpret_cast<uintptr_t>(frame);
  // The order test comes first because the unsigned difference would wrap for an earlier frame.
  // With site 1000, frame 1100 passes (distance 100), 900 fails the first test and 1600 fails the
  // second (distance 600).
  return f > s && f - s < 512;
}

TEST_F(ExceptionTest, TraceStartsInTheFunctionThatMadeTheException) {
  struct Case {
    const char* name;
    void (*raise)(void**);
  };
  const Case cases[] = {{"OXException", &RaiseBaseClass}, {"OXIllegalState", &RaiseSubclass}};
  for (const Case& c : cases) {
    void* site = nullptr;
    try {
      c.raise(&site);
    } catch (const IOXException& exception) {
      // The count and the frames are reached through BackTrace, not through the interface Trace
      // returns. The unchecked cast relies on exceptions recording their traces as BackTrace
      // objects.
      const auto* trace = static_cast<const util::BackTrace*>(exception.Trace());
      ASSERT_NE(nullptr, trace) << c.name;
      // At least the raising function and its caller must be there; the check also guards the read
      // of frame 0.
      ASSERT_GE(trace->Count(), 2) << c.name;
      EXPECT_TRUE(JustAfter(site, trace->Frame(0)))
          << c.name << ": first frame " << trace->Frame(0) << ", raised after " << site;
    }
  }
}

TEST_F(ExceptionTest, TraceOfAThrowFunctionReachesItsCallerWithinAFewFrames) {
  void* site = nullptr;
  try {
    RaiseThroughThrowFunction(&site);
  } catch (const IOXException& exception) {
    const auto* trace = static_cast<const util::BackTrace*>(exception.Trace());
    ASSERT_NE(nullptr, trace);
    EXPECT_FALSE(JustAfter(site, trace->Frame(0))) << "the first frame lies in the library";
    int found = -1;
    // The number of library frames before the caller is left open, so the first four are searched.
    // Frame 0 was ruled out above, which leaves 1 to 3 as good results; -1 means the caller was
    // not found.
    for (int32_t i = 0; i < trace->Count() && i < 4; ++i) {
      if (JustAfter(site, trace->Frame(i))) {
        found = i;
        break;
      }
    }
    EXPECT_GE(found, 1) << "the caller of ThrowNullPtr is among the first frames";
  }
}

// ---------------------------------------------------------------------------------------------
// No-throw boundary without a throw

TEST_F(ExceptionTest, NoThrowReturnsTheBodysResult) {
  EXPECT_EQ(7, NoThrow("test::Boundary", [] { return 7; }));
  int calls = 0;
  // A body without a result must work as well; the counter shows that it ran exactly once.
  NoThrow("test::Boundary", [&calls] { ++calls; });
  EXPECT_EQ(1, calls);
}

// ---------------------------------------------------------------------------------------------
// Fatal errors: the report on standard error, then an abnormal end. The patterns allow a lone
// "\n" for CR LF, because the death-test runner of some platforms reads the report in text mode.

class FatalErrorDeathTest : public ::testing::Test {
 protected:
  // In this style the child process starts the test program afresh and runs it up to the death
  // statement, instead of continuing from a bare fork, which is unreliable once other threads
  // exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  AutoReleaseScope pool_;
};

// Raises and catches a real exception so that the report has a recorded trace to print.
void FatalWithLibraryException() {
  try {
    ThrowIllegalState("state %s", "lost");
  } catch (const IOXException& exception) {
    FatalError("test::Place", exception);
  }
}

TEST_F(FatalErrorDeathTest, PlaceAndText) {
  // The pattern may match anywhere in the output, so text before FATAL is allowed, while the
  // closing $ demands that nothing follows the report.
  EXPECT_DEATH(FatalError("test::Place", "the reason"),
               "FATAL Fatal error in test::Place\r?\n - the reason\r?\n$");
}

TEST_F(FatalErrorDeathTest, PlaceOnly) {
  EXPECT_DEATH(FatalError("test::Place"), "FATAL Fatal error in test::Place\r?\n$");
}

TEST_F(FatalErrorDeathTest, PlaceAndLibraryException) {
  // The pattern stops after the number of the first frame, because the rest of the trace depends
  // on addresses and the build.
  EXPECT_DEATH(FatalWithLibraryException(),
               "FATAL Fatal error in test::Place\r?\noxcore::base::OXIllegalState: state "
               "lost\r?\nTrace:    1 ");
}

TEST_F(FatalErrorDeathTest, PlaceAndLibraryExceptionWithoutTrace) {
  EXPECT_DEATH(FatalError("test::Place", rttest::NoTraceException()),
               "FATAL Fatal error in test::Place\r?\noxcore::rttest::NoTraceException: nothing "
               "to trace\r?\n$");
}

TEST_F(FatalErrorDeathTest, PlaceAndStandardException) {
  // For a standard exception the report shows the class name and the text of what, and has no
  // trace part.
  EXPECT_DEATH(FatalError("test::Place", std::runtime_error("disk on fire")),
               "FATAL Fatal error in test::Place\r?\nstd::runtime_error - disk on fire\r?\n$");
}

TEST_F(FatalErrorDeathTest, NoThrowTurnsALibraryExceptionIntoAFatalReport) {
  // NoThrow must end in the same report as a direct FatalError call, with the boundary's name as
  // the place.
  EXPECT_DEATH(NoThrow("test::Boundary", [] { ThrowIllegalArgument("size < 0"); }),
               "FATAL Fatal error in test::Boundary\r?\noxcore::base::OXIllegalArgument: size "
               "< 0\r?\nTrace:    1 ");
}

TEST_F(FatalErrorDeathTest, NoThrowTurnsAStandardExceptionIntoAFatalReport) {
  EXPECT_DEATH(NoThrow("test::Boundary", [] { throw std::logic_error("not like this"); }),
               "FATAL Fatal error in test::Boundary\r?\nstd::logic_error - not like this\r?\n$");
}

TEST_F(FatalErrorDeathTest, NoThrowTurnsAnythingElseIntoAFatalReport) {
  // An int has neither a class name worth reporting nor a message, so the report is reduced to the
  // line with the place.
  EXPECT_DEATH(NoThrow("test::Boundary", [] { throw 42; }),
               "FATAL Fatal error in test::Boundary\r?\n$");
}

// The log drops a line it cannot write, so the no-pool warning of AutoRelease cannot fail it.
TEST(AutoReleaseWithABrokenLog, LeaksQuietlyAndCountsTheLostLine) {
  util::StdStreamLog* log = util::StdStreamLog::Instance();
  rttest::BreaksOnceChannel* channel = new rttest::BreaksOnceChannel();
  log->SetChannel(channel);
  // The test gives up its own reference; from here on the channel lives by the one the log holds.
  Release(channel);
  // The log is shared by the whole process and may have lost lines before, so the check below
  // compares against this starting count.
  const uint64_t dropped = log->DroppedLines();
  rttest::Counted* object = rttest::NewCounted(1, nullptr);
  // The join makes sure the warning has been attempted before the channel is taken away and the
  // counter is read.
  std::thread([object] { AutoRelease(object); }).join();  // a thread without a pool
  // The shared log outlives this test, so the channel is detached before anything else logs.
  log->SetChannel(nullptr);
  EXPECT_EQ(log->DroppedLines(), dropped + 1);
  Release(object);  // what a pool would have done
}

}  // namespace
}  // namespace oxcore::base
