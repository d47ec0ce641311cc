// NCService against a scripted server: response records, progress, the connection pool, dispose.
#include "oxcore/ncomm/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/thread/monitor.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/runtime_support.h"

namespace oxcore::nctest {
namespace {

using iotest::Catch;
using iotest::Concat;
using iotest::Hex;
using iotest::Thrown;

// Values, autoreleased.
IOXType* I(int32_t value) { return data::NewInt(kAutoRelease, value); }
IOXType* D(double value) { return data::NewDouble(kAutoRelease, value); }
IOXType* S(const char* text) { return NewText(text); }
// The values are copied into a vector because the list factory takes a pointer to an array and a
// count. An empty brace list gives a count of 0, which the malformed-record cases below rely on.
IOXType* L(std::initializer_list<IOXType*> values) {
  std::vector<IOXType*> elements(values);
  return data::NewList(kAutoRelease, static_cast<int32_t>(elements.size()), elements.data());
}
// A map of key, value, key, value, ...
data::IOXMap* M(std::initializer_list<IOXType*> pairs = {}) {
  // Entries are put in the order given, so if a key came twice its second Put would come later.
  data::MutableMap* map = data::NewMutableMap(kAutoRelease, 0);
  std::vector<IOXType*> items(pairs);
  // The bound is i + 1 < size rather than i < size - 1: with no items the unsigned size - 1 would
  // wrap round to a huge number. It also means that a last key without a value is dropped, so
  // three items give one entry.
  for (size_t i = 0; i + 1 < items.size(); i += 2) map->Put(items[i], items[i + 1]);
  return map;
}

std::string Text(const data::IOXString* string) { return rttest::TextOf(string); }

// Threads waiting on the object's monitor, read while holding it.
int32_t WaitersOf(const void* object) {
  // A thread that waits on a monitor has given it up, so this can enter while others wait. Taking
  // the monitor also means that a thread counted here has really begun its wait and is not just
  // about to.
  thread::OXSynchronized sync(object);
  return sync.Record()->WaiterCount();
}

// Waits (without a limit of its own; ctest bounds the test) until `done` holds.
template <class Condition>
void WaitUntil(Condition done) {
  while (!done()) std::this_thread::yield();
}

// A pipe factory that keeps the channels it opened, so that a test can see their transfers.
class KeepingPipeFactory final : public ncomm::INCChannelFactory {
 public:
  // The factory is autoreleased, so the caller needs a pool, and a pointer kept beyond that pool
  // needs an owner of its own.
  static KeepingPipeFactory* Create(data::IOXString* pipeName) {
    return AutoRelease(new KeepingPipeFactory(pipeName));
  }

  io::IOXTimeoutChannel* CreateChannel() override {
    // The pipe is opened before the lock is taken, so a slow open does not block a test that polls
    // Channel meanwhile. If Open throws, nothing is recorded and the indexes of the later channels
    // stay without gaps.
    io::WinNamedPipe* pipe = io::WinNamedPipe::Open(
        name_.get(), io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite);
    std::lock_guard<std::mutex> lock(mutex_);
    // The reference held here keeps the channel object alive after the service has let go of it,
    // so a test may still ask it about its transfers.
    channels_.emplace_back(pipe);
    return pipe;
  }

  // The channel opened `index`-th, or null while there is none.
  io::PipeChannel* Channel(std::size_t index) {
    // The lock is needed because tests poll from their own thread while a calling thread opens
    // channels. Entries are not removed, so the pointer returned stays good as long as the factory
    // lives, even when the vector grows and moves its references.
    std::lock_guard<std::mutex> lock(mutex_);
    return index < channels_.size() ? channels_[index].get() : nullptr;
  }

 private:
  explicit KeepingPipeFactory(data::IOXString* pipeName) : name_(pipeName) {}

  Ref<data::IOXString> name_;
  std::mutex mutex_;
  std::vector<Ref<io::PipeChannel>> channels_;
};

// A missing key gives -1, which cannot be told from a stored -1. The scripts in this file
// therefore answer with values of 0 and up, and a forgotten entry shows up as a mismatch instead
// of a crash.
int32_t IntEntry(const data::IOXMap* map, const char* key) {
  IOXType* value = map->Get(NewText(key));
  return value == nullptr ? -1 : Cast<data::IOXNumber>(value)->IntValue();
}

::testing::AssertionResult Raised(const Thrown& thrown, const std::type_info& type,
                                  const std::string& message) {
  // This check must come first, since the next one dereferences the type. Callers print the
  // result, so each way to fail gets its own text.
  if (thrown.type == nullptr) return ::testing::AssertionFailure() << "nothing was thrown";
  // The comparison is for the exact class: an exception derived from the expected one is a failure
  // too. Tests that accept a family of exceptions use Thrown::Is instead.
  if (*thrown.type != type) {
    return ::testing::AssertionFailure()
           << "threw " << rttest::ClassNameOf(*thrown.type) << " \"" << thrown.message
           << "\" instead of " << rttest::ClassNameOf(type);
  }
  // Both texts go through WithoutAddresses because the expected one is built from another reading
  // of the record than the client's, so the objects described in the two are not the same ones.
  if (WithoutAddresses(thrown.message) != WithoutAddresses(message)) {
    return ::testing::AssertionFailure()
           << "message \"" << thrown.message << "\"\nexpected \"" << message << "\"";
  }
  return ::testing::AssertionSuccess();
}

// The pool of the fixture serves whatever a test makes outside its inner blocks. Most tests open a
// second pool for the client side, so that the client's objects are gone before the peer is joined
// and its bytes are compared.
class ServiceTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

// ---------------------------------------------------------------------------------------------
// Response records
// ---------------------------------------------------------------------------------------------

struct ResponseCase {
  // The outcome decides which of the fields below are read: results for kResult, reason and why
  // for kRemoteError, type and message for kFailure. The others keep their defaults.
  enum Outcome { kResult, kRemoteError, kFailure };

  const char* name = "";
  // A function rather than a value, so that the record is built when its case runs and belongs to
  // the pool of that case, not to the one in force while the table is set up.
  std::function<IOXType*()> record;
  Outcome outcome = kResult;
  std::function<data::IOXMap*()> results;  // kResult: the results map expected
  const char* reason = "";                 // kRemoteError
  const char* why = "";
  // A pointer, because a type_info cannot be copied and the cases without a failure have none to
  // name.
  const std::type_info* type = nullptr;  // kFailure: the class, and the message made from the
  std::function<std::string(IOXType* read)> message;  // record as the client read it
};

// Expects Execute to return normally with a results map equal to the one that `results` builds.
ResponseCase Result(const char* name, std::function<IOXType*()> record,
                    std::function<data::IOXMap*()> results) {
  ResponseCase c;
  c.name = name;
  c.record = std::move(record);
  c.outcome = ResponseCase::kResult;
  c.results = std::move(results);
  return c;
}

// Expects the error to arrive as an NCException. An absent entry must be given here as the default
// the client fills in: "kUnknown" for the reason and an empty string for the message.
ResponseCase RemoteError(const char* name, std::function<IOXType*()> record, const char* reason,
                         const char* why) {
  ResponseCase c;
  c.name = name;
  c.record = std::move(record);
  c.outcome = ResponseCase::kRemoteError;
  c.reason = reason;
  c.why = why;
  return c;
}

// Expects an exception raised by the client itself. Keeping the address of `type` is sound because
// the objects that typeid yields live until the program ends.
ResponseCase Failure(const char* name, std::function<IOXType*()> record, const std::type_info& type,
                     std::function<std::string(IOXType* read)> message) {
  ResponseCase c;
  c.name = name;
  c.record = std::move(record);
  c.outcome = ResponseCase::kFailure;
  c.type = &type;
  c.message = std::move(message);
  return c;
}

// Builds the text for a record with a part of the wrong class. The index ~0u stands for the record
// itself; another index picks that element. For a list of 1 and an empty list, index 1 names the
// inner list inside the parentheses, while the description after them still covers the whole
// record.
std::string BadResponse(IOXType* read, uint32_t index, const std::type_info& target) {
  IOXType* offending = index == ~0u ? read : Cast<data::IOXList>(read)->Get(index);
  return "Bad response (" + CastMessage(offending, target) + "): " + DescriptionOf(read);
}

// The same text for a fault one level deeper: the class named in the parentheses is that of an
// entry in the payload map, which is element 1 of the record. Works only for records whose outer
// shape is right, since both casts must succeed.
std::string BadPayloadEntry(IOXType* read, const char* key, const std::type_info& target) {
  data::IOXMap* payload = Cast<data::IOXMap>(Cast<data::IOXList>(read)->Get(1));
  return "Bad response (" + CastMessage(payload->Get(NewText(key)), target) +
         "): " + DescriptionOf(read);
}

TEST_F(ServiceTest, ResponseRecords) {
  const std::type_info& number = typeid(data::IOXNumber);
  const std::type_info& map = typeid(data::IOXMap);
  const std::type_info& list = typeid(data::IOXList);
  const std::type_info& string = typeid(data::IOXString);
  const std::type_info& bad = typeid(base::OXException);
  const std::type_info& range = typeid(base::OXOutOfRange);
  auto unknown = [](IOXType* read) { return "Unknown response format: " + DescriptionOf(read); };
  auto text = [](const char* message) {
    return [message](IOXType*) { return std::string(message); };
  };
  // The returned function outlives this call, so it copies the index. The target may be held by
  // reference because it refers to a typeid object and not to a local.
  auto element = [&](uint32_t index, const std::type_info& target) {
    return [index, &target](IOXType* read) { return BadResponse(read, index, target); };
  };
  auto entry = [&](const char* key, const std::type_info& target) {
    return [key, &target](IOXType* read) { return BadPayloadEntry(read, key, target); };
  };
  const ResponseCase cases[] = {
      Result(
          "result",
          [] {
            return ResultRecord(M({S("a"), I(1), S("b"), S("x")}));
          },
          [] {
            return M({S("a"), I(1), S("b"), S("x")});
          }),
      Result(
          "result with extra elements",
          [] {
            // Only the first two elements count. What follows them is read off the stream with the
            // record and otherwise ignored.
            return L({I(0), M({S("a"), I(2)}), S("extra"), I(5)});
          },
          [] {
            return M({S("a"), I(2)});
          }),
      Result(
          "result, kind 0.5",
          [] {
            // The kind is cut to an integer, not rounded: 0.5 becomes 0, a result. Rounding up
            // would have turned it into an error record.
            return L({D(0.5), M({S("a"), I(3)})});
          },
          [] {
            return M({S("a"), I(3)});
          }),
      Result(
          "result, empty map", [] { return ResultRecord(M()); }, [] { return M(); }),
      RemoteError(
          "error with reason and message",
          [] {
            return ErrorRecord(M({S("errReason"), S("E"), S("errWhy"), S("W")}));
          },
          "E", "W"),
      RemoteError(
          "error without entries", [] { return ErrorRecord(M()); }, "kUnknown", ""),
      RemoteError(
          "error with message only",
          [] {
            // The two entries of an error are independent: the message is still passed on when the
            // reason is missing and falls back to "kUnknown".
            return ErrorRecord(M({S("errWhy"), S("W")}));
          },
          "kUnknown", "W"),
      RemoteError(
          "error with reason only",
          [] {
            return ErrorRecord(M({S("errReason"), S("E")}));
          },
          "E", ""),
      RemoteError(
          "error, kind 1.75",
          [] {
            // 1.75 is cut to 1, so this is an error record. Rounded, it would be 2 and count as
            // progress.
            return L({D(1.75), M({S("errReason"), S("E")})});
          },
          "E", ""),
      Failure(
          "error reason not a string",
          [] {
            // An entry of the wrong class is not treated like a missing one. The caller gets the
            // client's own exception about the record instead of an NCException with a default
            // reason.
            return ErrorRecord(M({S("errReason"), I(5)}));
          },
          bad, entry("errReason", string)),
      Failure(
          "error message not a string",
          [] {
            return ErrorRecord(M({S("errWhy"), M()}));
          },
          bad, entry("errWhy", string)),
      Failure(
          "progress task name not a string",
          [] {
            // A bad progress record ends the call although no final record has come. The listener
            // must not have been told anything by then, which the check after the switch confirms.
            return ProgressRecord(M({S("taskname"), I(1), S("progress"), D(0.5)}));
          },
          bad, entry("taskname", string)),
      Failure(
          "progress value not a number",
          [] {
            return ProgressRecord(M({S("taskname"), S("T"), S("progress"), S("half")}));
          },
          bad, entry("progress", number)),
      Failure(
          "kind 3", [] { return Record(I(3), M()); }, bad, unknown),
      Failure(
          "kind -1", [] { return Record(I(-1), M()); }, bad, unknown),
      Failure(
          "kind 3.5 with extra elements",
          [] {
            // 3.5 is cut to 3, which names no kind. The extra element does not change the outcome,
            // but it does appear in the description of the record.
            return L({D(3.5), M(), I(0)});
          },
          bad, unknown),
      Failure(
          "first element a string",
          [] {
            // The text "0" is not parsed as a number, so it does not pass for kind 0.
            return L({S("0"), M()});
          },
          bad, element(0, number)),
      Failure(
          "first element null",
          [] {
            // Null is not taken as 0 either: it fails as an object that is not a number.
            return L({data::Nil::Instance(), M()});
          },
          bad, element(0, number)),
      Failure(
          "second element a string",
          [] {
            return L({I(0), S("results")});
          },
          bad, element(1, map)),
      Failure(
          "second element a list",
          [] {
            // Kind 1 is valid, but its payload must be a map. The cast fails before an entry is
            // looked up, so no default reason comes into play.
            return L({I(1), L({})});
          },
          bad, element(1, map)),
      Failure(
          "second element null, unknown kind",
          [] {
            // Two things are wrong here, and the message expected is the one about the payload:
            // its class is checked before the kind is judged. The one-element cases below show the
            // same order, since a lone 3 fails on the missing index 1 and not as an unknown kind.
            return L({I(7), data::Nil::Instance()});
          },
          bad, element(1, map)),
      Failure(
          "one element", [] { return L({I(0)}); }, range, text("Index out of bounds 1  [0:1]")),
      Failure(
          "one element of unknown kind", [] { return L({I(3)}); }, range,
          text("Index out of bounds 1  [0:1]")),
      Failure(
          "no element", [] { return L({}); }, range, text("Index out of bounds 0  [0:0]")),
      Failure(
          "a map",
          [] {
            // The entry 0 with an empty map holds the same two values as a valid result, but the
            // outer object has to be a list. The index ~0u makes the expected message name the
            // whole record.
            return M({I(0), M()});
          },
          bad, element(~0u, list)),
      Failure(
          "a string", [] { return S("0"); }, bad, element(~0u, list)),
      Failure(
          "a number", [] { return I(0); }, bad, element(~0u, list)),
      Failure(
          "null", [] { return data::Nil::Instance(); }, bad, element(~0u, list)),
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the peer and so destroyed after it: the record stays alive as long as the
    // peer may still send it.
    base::AutoReleaseScope casePool;
    IOXType* record = c.record();
    ScriptedPeer peer(UniquePipeName("resp"));
    // After the record under test, a second call on the same connection must work: every record
    // here is read whole, so the connection stays in the pool.
    peer.Start({PeerScript()
                    .OpenStream()
                    .Answer(record)
                    .Answer(ResultRecord(M({S("next"), I(1)})))
                    .WaitForEnd()});
    {
      // The service is not disposed in this test. Ending this pool before Join is what lets go of
      // it, so that the peer's wait for the end of the connection can finish.
      base::AutoReleaseScope pool;
      ncomm::NCService* service = ServiceOn(peer.PipeName());
      ncomm::INCRequest* request = RequestFor("Call");
      RecordingListener listener;
      switch (c.outcome) {
        case ResponseCase::kResult: {
          ncomm::INCResult* result = nullptr;
          // Catching the exception here lets the assertion below report its class and message
          // together with the case name from the trace.
          Thrown thrown = Catch([&] { result = service->Execute(request, &listener); });
          ASSERT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
          ASSERT_NE(nullptr, result);
          // The record carries no call name, so the one in the result has to come from the
          // request.
          EXPECT_EQ("Call", Text(result->GetCall()));
          data::IOXMap* expected = c.results();
          EXPECT_TRUE(expected->Equals(result->GetResults()))
              << DescriptionOf(result->GetResults());
          break;
        }
        case ResponseCase::kRemoteError: {
          bool caught = false;
          // A plain try block, because the reason can be read only from the NCException itself. An
          // exception of another class would leave the test body and fail the test.
          try {
            service->Execute(request, &listener);
          } catch (const ncomm::NCException& exception) {
            caught = true;
            EXPECT_EQ(c.reason, Text(exception.GetReason()));
            EXPECT_EQ(c.why, Text(exception.Message()));
          }
          EXPECT_TRUE(caught);
          break;
        }
        case ResponseCase::kFailure: {
          Thrown thrown = Catch([&] { service->Execute(request, &listener); });
          // The message is built from the record as it looks after a trip through the serializer,
          // because the client describes the objects it read and not the ones the script was
          // given.
          EXPECT_TRUE(Raised(thrown, *c.type, c.message(AsRead(record))));
          break;
        }
      }
      // This also covers the two malformed progress records: both entries are checked before the
      // listener is called, so it does not see half of a report.
      EXPECT_TRUE(listener.reports.empty());
      // The count includes idle connections in the pool, so 1 means that the connection was kept
      // even when the call failed.
      EXPECT_EQ(1, service->OpenCount());

      // If a byte of the first record had been left unread, this call would take it for the start
      // of its own answer.
      ncomm::INCResult* next = nullptr;
      Thrown thrown = Catch([&] { next = service->Execute(RequestFor("Next")); });
      ASSERT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
      EXPECT_EQ(1, IntEntry(next->GetResults(), "next"));
      EXPECT_EQ(1, service->OpenCount());
    }
    peer.Join();
    EXPECT_EQ("", peer.Problems());
    // One accepted connection proves that the second call reused the first one. Both calls would
    // also succeed if the client quietly reconnected, were there a script for it.
    EXPECT_EQ(1, peer.Accepted());
  }
}

// The four progress records each bend the format: 2.9 is cut to kind 2, one lacks the task name,
// one lacks the value and one has an extra element. None of them may end the call; only the result
// record does.
TEST_F(ServiceTest, ProgressRecordsReachTheListenerUntilTheFinalRecord) {
  ScriptedPeer peer(UniquePipeName("progress"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  .SendValue(Record(D(2.9), M({S("taskname"), S("T"), S("progress"), D(0.5)})))
                  .SendValue(ProgressRecord(M({S("progress"), I(1)})))
                  .SendValue(ProgressRecord(M({S("taskname"), S("U")})))
                  .SendValue(L({I(2), M({S("taskname"), S("V"), S("progress"), D(0.25)}), I(9)}))
                  .SendValue(ResultRecord(M({S("done"), I(1)})))
                  .WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    ncomm::NCService* service = ServiceOn(peer.PipeName());
    ncomm::INCRequest* request = RequestFor("Copy");
    RecordingListener listener;
    ncomm::INCResult* result = service->Execute(request, &listener);
    EXPECT_EQ(1, IntEntry(result->GetResults(), "done"));
    // A missing task name reaches the listener as null, which it records as "(null)". The integer
    // 1 arrives as 1.0, and a missing value as 0.0.
    const struct {
      const char* taskName;
      double progress;
    } expected[] = {{"T", 0.5}, {"(null)", 1.0}, {"U", 0.0}, {"V", 0.25}};
    // An assertion rather than an expectation, because the loop indexes the four expected entries
    // by the number of reports.
    ASSERT_EQ(4u, listener.reports.size());
    for (size_t i = 0; i < listener.reports.size(); ++i) {
      SCOPED_TRACE(i);
      // The pointers are compared: the listener gets the caller's own request object, not a copy
      // of it.
      EXPECT_EQ(request, listener.reports[i].request);
      EXPECT_EQ(expected[i].taskName, listener.reports[i].taskName);
      EXPECT_EQ(expected[i].progress, listener.reports[i].progress);
    }
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

TEST_F(ServiceTest, OneArgumentExecuteIgnoresProgress) {
  ScriptedPeer peer(UniquePipeName("noprogress"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  .SendValue(ProgressRecord(M({S("taskname"), S("T"), S("progress"), D(0.5)})))
                  .SendValue(ResultRecord(M({S("done"), I(1)})))
                  .WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    // With no listener the progress record still has to be read and dropped. Otherwise it would be
    // taken for the answer, and "done" would be missing.
    ncomm::INCResult* result = ServiceOn(peer.PipeName())->Execute(RequestFor("Copy"));
    EXPECT_EQ(1, IntEntry(result->GetResults(), "done"));
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

struct AbortingListener final : ncomm::INCListener {
  void OnProgress(ncomm::INCRequest*, data::IOXString*, double) override {
    // Counted before the throw, so the test can tell that the second record was not delivered.
    ++calls;
    throw base::OXAbort(data::Literal("stop"));
  }
  int calls = 0;
};

TEST_F(ServiceTest, ListenerAbortClosesTheConnectionAtOnce) {
  ScriptedPeer peer(UniquePipeName("abort"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  // Both records in one write, so the client cannot close before the second
                  // one is sent; it reads only the first.
                  .Send(Concat({Serialized(ProgressRecord(M({S("progress"), D(0.1)}))),
                                Serialized(ProgressRecord(M({S("progress"), D(0.2)})))}))
                  .WaitForEnd()
                  .Signal("closed"),
              PeerScript().OpenStream().Answer(ResultRecord(M())).WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    ncomm::NCService* service = ServiceOn(peer.PipeName());
    AbortingListener listener;
    Thrown thrown = Catch([&] { service->Execute(RequestFor("Long"), &listener); });
    EXPECT_TRUE(Raised(thrown, typeid(base::OXAbort), "stop"));
    EXPECT_EQ(1, listener.calls);
    // The second progress record is still unread, so the connection is out of step. A later call
    // would read that record as its own, which is why the connection cannot go back to the pool.
    EXPECT_EQ(0, service->OpenCount());
    // The pipe is closed before Execute returns, not when the pools let go of it.
    EXPECT_TRUE(peer.WaitSignal("closed", kPeerWait));

    // The aborted call leaves the service usable: this one opens a fresh connection, served by the
    // second script.
    thrown = Catch([&] { service->Execute(RequestFor("Next")); });
    EXPECT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  ASSERT_EQ(2, peer.Accepted());
  // No closing record: the channel was closed before the connection was.
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("Long")})),
            Hex(peer.Connection(0).received));
}

// ---------------------------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------------------------

TEST_F(ServiceTest, SequentialCallsShareOneConnection) {
  ScriptedPeer peer(UniquePipeName("share"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .Answer(ResultRecord(M({S("n"), I(1)})))
                  .Answer(ResultRecord(M({S("n"), I(2)})))
                  .WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    // The arguments after the name are the most connections and the most requests for each
    // connection, where 0 sets no limit on requests.
    ncomm::NCService* service = ServiceOn(peer.PipeName(), 4, 0);
    EXPECT_EQ(1, IntEntry(service->Execute(RequestFor("First"))->GetResults(), "n"));
    EXPECT_EQ(1, service->OpenCount());
    EXPECT_EQ(2, IntEntry(service->Execute(RequestFor("Second"))->GetResults(), "n"));
    EXPECT_EQ(1, service->OpenCount());
    // Disposing closes the idle connection in an orderly way: the closing record is sent first,
    // and the peer then sees the end of the stream.
    service->Dispose(false);
    EXPECT_EQ(0, service->OpenCount());
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  ASSERT_EQ(1, peer.Accepted());
  EXPECT_TRUE(peer.Connection(0).sawEnd);
  // The tag and the handshake appear once for two requests, so the second call went straight to
  // its request record.
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("First"),
                        RequestRecord("Second"), ClosingRecord()})),
            Hex(peer.Connection(0).received));
}

TEST_F(ServiceTest, IdleConnectionItsServerClosedOrSpokeOnIsNotReused) {
  struct Case {
    const char* name;
    bool closes;  // the server closes the idle connection; otherwise it sends a record unasked
  };
  for (const Case& c : {Case{"closed by its server", true}, Case{"stray record", false}}) {
    SCOPED_TRACE(c.name);
    PeerScript first;
    first.OpenStream().Answer(ResultRecord(M({S("n"), I(1)})));
    if (c.closes) {
      first.Close();
    } else {
      // If the connection were reused, the second call would read this record and return 99
      // instead of 2.
      first.SendValue(ResultRecord(M({S("n"), I(99)})));
    }
    // The signal follows the close or the stray record, so the test makes its second call only
    // after the server has done its part.
    first.Signal("idle").WaitForEnd();
    ScriptedPeer peer(UniquePipeName("check"));
    peer.Start(
        {first, PeerScript().OpenStream().Answer(ResultRecord(M({S("n"), I(2)}))).WaitForEnd()});
    {
      base::AutoReleaseScope pool;
      ncomm::NCService* service = ServiceOn(peer.PipeName(), 4, 0);
      EXPECT_EQ(1, IntEntry(service->Execute(RequestFor("First"))->GetResults(), "n"));
      ASSERT_TRUE(peer.WaitSignal("idle", 30.0));
      // The pooled connection is found dead or out of step before anything is sent on it.
      EXPECT_EQ(2, IntEntry(service->Execute(RequestFor("Second"))->GetResults(), "n"));
      EXPECT_EQ(1, service->OpenCount());
      service->Dispose(false);
    }
    peer.Join();
    ASSERT_EQ(2, peer.Accepted());
    // "Second" went out once, on the new connection.
    const Bytes firstOpening = Concat({ClientTag(), OwnHandshake(), RequestRecord("First")});
    const Bytes received = peer.Connection(0).received;
    // Only the opening bytes are compared, since what the client may still write while it drops
    // the connection is left open here. The minimum keeps the iterator within the data when fewer
    // bytes came; the two texts then differ and the test fails.
    EXPECT_EQ(Hex(firstOpening),
              Hex(Bytes(received.begin(),
                        received.begin() + std::min(received.size(), firstOpening.size()))));
    // The request must not have been sent on the old connection at all. A client that sent it,
    // failed and tried again could make the server run the call twice.
    EXPECT_EQ(std::string::npos, Hex(received).find(Hex(RequestRecord("Second"))));
    EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("Second"), ClosingRecord()})),
              Hex(peer.Connection(1).received));
  }
}

TEST_F(ServiceTest, MaxRequestsOneOpensAndClosesAConnectionPerCall) {
  constexpr int kCalls = 3;
  std::vector<PeerScript> scripts;
  for (int i = 0; i < kCalls; ++i) {
    // One script for each call, because each connection carries a single one. The numbered signals
    // tell which of the connections has ended.
    scripts.push_back(PeerScript()
                          .OpenStream()
                          .Answer(ResultRecord(M({S("n"), I(i)})))
                          .WaitForEnd()
                          .Signal("closed" + std::to_string(i)));
  }
  ScriptedPeer peer(UniquePipeName("max1"));
  peer.Start(scripts);
  {
    base::AutoReleaseScope pool;
    // With a limit of 1 the connection has used up its allowance once the first answer is in, so
    // it is closed instead of pooled.
    ncomm::NCService* service = ServiceOn(peer.PipeName(), 4, 1);
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(i, IntEntry(service->Execute(RequestFor("Call"))->GetResults(), "n"));
      EXPECT_EQ(0, service->OpenCount());
      // The retired connection's pipe is closed at once, while this pool still holds the
      // objects made when it was opened.
      EXPECT_TRUE(peer.WaitSignal("closed" + std::to_string(i), kPeerWait));
    }
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  ASSERT_EQ(kCalls, peer.Accepted());
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("Call"), ClosingRecord()})),
              Hex(peer.Connection(i).received))
        << "connection " << i;
  }
}

TEST_F(ServiceTest, MaxRequestsTwoCarriesExactlyTwoCallsPerConnection) {
  ScriptedPeer peer(UniquePipeName("max2"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .Answer(ResultRecord(M({S("n"), I(1)})))
                  .Answer(ResultRecord(M({S("n"), I(2)})))
                  .WaitForEnd(),
              PeerScript().OpenStream().Answer(ResultRecord(M({S("n"), I(3)}))).WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    // With a limit of 2, call A leaves the connection pooled with one request to go and the count
    // is 1. Call B uses it up and the count drops to 0. Call C opens the second connection and the
    // count is 1 again.
    ncomm::NCService* service = ServiceOn(peer.PipeName(), 4, 2);
    EXPECT_EQ(1, IntEntry(service->Execute(RequestFor("A"))->GetResults(), "n"));
    EXPECT_EQ(1, service->OpenCount());
    EXPECT_EQ(2, IntEntry(service->Execute(RequestFor("B"))->GetResults(), "n"));
    EXPECT_EQ(0, service->OpenCount());
    EXPECT_EQ(3, IntEntry(service->Execute(RequestFor("C"))->GetResults(), "n"));
    EXPECT_EQ(1, service->OpenCount());
    service->Dispose(false);
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  ASSERT_EQ(2, peer.Accepted());
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("A"), RequestRecord("B"),
                        ClosingRecord()})),
            Hex(peer.Connection(0).received));
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("C"), ClosingRecord()})),
            Hex(peer.Connection(1).received));
}

TEST_F(ServiceTest, SecondThreadWaitsForTheOnlyConnectionAndReusesIt) {
  ScriptedPeer peer(UniquePipeName("wait"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  .Signal("first")
                  .Await("answer")
                  .SendValue(ResultRecord(M({S("n"), I(1)})))
                  .Answer(ResultRecord(M({S("n"), I(2)})))
                  .WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    // With room for a single connection, the second call cannot open one of its own and has to
    // wait for the first to hand its connection back.
    ncomm::NCService* service = ServiceOn(peer.PipeName(), 1, 0);
    struct Outcome {
      std::string call;
      int32_t n = -1;
    } first, second;
    // Each thread needs a pool of its own for the objects of its call. What the test checks is
    // copied into plain fields before that pool ends, and is read only after the thread has been
    // joined.
    auto call = [service](const char* name, Outcome* outcome) {
      base::AutoReleaseScope threadPool;
      ncomm::INCResult* result = service->Execute(RequestFor(name));
      outcome->call = Text(result->GetCall());
      outcome->n = IntEntry(result->GetResults(), "n");
    };
    std::thread a = rttest::StartFreshThread([&] { call("First", &first); });
    // Without this wait the second thread might get the connection first, and the answers would go
    // to the wrong calls.
    ASSERT_TRUE(peer.WaitSignal("first", kPeerWait));
    std::thread b = rttest::StartFreshThread([&] { call("Second", &second); });
    // The second call found the pool empty and the bound reached: it waits on the service.
    WaitUntil([&] { return WaitersOf(service) == 1; });
    EXPECT_EQ(1, service->OpenCount());
    peer.Release("answer");
    a.join();
    b.join();
    EXPECT_EQ("First", first.call);
    EXPECT_EQ(1, first.n);
    EXPECT_EQ("Second", second.call);
    EXPECT_EQ(2, second.n);
    EXPECT_EQ(1, service->OpenCount());
    service->Dispose(false);
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  ASSERT_EQ(1, peer.Accepted());
  // Catches a connection that the waiting call might have tried to open in addition to reusing the
  // first one.
  EXPECT_TRUE(peer.AcceptNone(0.1));
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("First"),
                        RequestRecord("Second"), ClosingRecord()})),
            Hex(peer.Connection(0).received));
}

// A connection is opened without the service's monitor: while one thread waits for a server's
// stream tag (the peer serves its connections one after the other, so the second one's tag comes
// once the first has ended), the others count, take and hand back the pooled connections.
TEST_F(ServiceTest, SlowOpeningStallsOnlyTheOpeningThread) {
  ScriptedPeer peer(UniquePipeName("slowopen"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  .Signal("held")
                  .Await("answer")
                  .SendValue(ResultRecord(M({S("n"), I(1)})))
                  .Answer(ResultRecord(M({S("n"), I(3)})))
                  .WaitForEnd(),
              PeerScript().OpenStream().Answer(ResultRecord(M({S("n"), I(2)}))).WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    // This factory is used because the peer cannot signal for a connection it has not begun to
    // serve. The recorded channel shows that the second pipe is open on the client's side.
    KeepingPipeFactory* factory = KeepingPipeFactory::Create(peer.PipeName());
    ncomm::NCService* service = ncomm::NCService::Create(factory, 2, 0);
    int32_t held = -1;
    int32_t opened = -1;
    auto call = [service](const char* name, int32_t* n) {
      base::AutoReleaseScope threadPool;
      *n = IntEntry(service->Execute(RequestFor(name))->GetResults(), "n");
    };
    std::thread a = rttest::StartFreshThread([&] { call("Held", &held); });
    ASSERT_TRUE(peer.WaitSignal("held", kPeerWait));
    std::thread b = rttest::StartFreshThread([&] { call("Opened", &opened); });
    // From here on the second thread has its pipe but no stream tag, and it stays there until the
    // first connection ends.
    WaitUntil([&] { return factory->Channel(1) != nullptr; });
    // A connection that is still being opened is not counted yet. That the call returns at all
    // shows that the opening thread does not hold the monitor.
    EXPECT_EQ(1, service->OpenCount());
    peer.Release("answer");
    a.join();
    EXPECT_EQ(1, held);
    // The first connection, handed back, serves this thread while the second is still opening.
    EXPECT_EQ(3, IntEntry(service->Execute(RequestFor("Pooled"))->GetResults(), "n"));
    // This has to be checked before Dispose, which ends the first connection and thereby lets the
    // second opening go on.
    EXPECT_EQ(-1, opened);
    // Dispose closes the idle first connection, so the peer goes on to the second.
    service->Dispose(false);
    b.join();
    // A call that was already opening its connection when the service was disposed without abort
    // still gets its answer. The count of 0 then shows that its connection was closed and not put
    // into a pool that nobody empties any more.
    EXPECT_EQ(2, opened);
    EXPECT_EQ(0, service->OpenCount());
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(2, peer.Accepted());
}

TEST_F(ServiceTest, NegativeRequestTimeoutKeepsTheConnectionsEarlierTimeout) {
  // The second request never gets an answer: with the first call's 1 s still in force the client
  // gives up on its own; had -1 lifted the limit it would wait until the peer gives up (30 s) and
  // fail with the end of the stream instead.
  ScriptedPeer peer(UniquePipeName("timeout"));
  peer.Start({PeerScript().OpenStream().Answer(ResultRecord(M())).ReadValue().WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    ncomm::NCService* service = ServiceOn(peer.PipeName());
    ncomm::INCRequest* first = RequestFor("Quick");
    // The timeout is set on the connection when the request is sent and stays in force there after
    // the call. The second request has to travel on the same connection to inherit it.
    first->SetTimeout(1.0);
    service->Execute(first);
    ncomm::INCRequest* second = RequestFor("Slow");
    second->SetTimeout(-1);
    Thrown thrown = Catch([&] { service->Execute(second); });
    EXPECT_TRUE(Raised(thrown, typeid(io::OXTimeOut), "Pipe operation timed out"));
    // The request keeps its -1: the limit that applied is not written back into it.
    EXPECT_EQ(-1.0, second->GetTimeout());
    // The late answer could still arrive and would be read as the answer to the next call, so a
    // connection that timed out is not kept.
    EXPECT_EQ(0, service->OpenCount());
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

TEST_F(ServiceTest, FailedOpenCountsNoConnection) {
  data::IOXString* name = UniquePipeName("absent");
  // The service is made outside the inner block below, because it must live through the failed
  // attempts and the later success.
  ncomm::NCService* service = ServiceOn(name);
  // The second attempt shows that the first failure left nothing behind, such as a reserved place
  // for a connection or a state that refuses further calls.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Thrown thrown = Catch([&] { service->Execute(RequestFor("Quit")); });
    EXPECT_TRUE(thrown.Is<io::OXFileNotFound>()) << thrown.TypeName() << ": " << thrown.message;
    EXPECT_EQ(0, service->OpenCount());
  }
  // Once a server is there, the same service connects.
  ScriptedPeer peer(name);
  peer.Start({PeerScript().OpenStream().Answer(ResultRecord(M())).WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    Thrown thrown = Catch([&] { service->Execute(RequestFor("Quit")); });
    EXPECT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
    // The service belongs to the pool of the fixture and so outlives this block. Without the
    // explicit Dispose its idle connection would stay open, and Join would wait for a peer that is
    // still waiting for the end.
    service->Dispose(false);
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

TEST_F(ServiceTest, NullRequestOpensNothing) {
  ScriptedPeer peer(UniquePipeName("null"));
  ncomm::NCService* service = ServiceOn(peer.PipeName());
  RecordingListener listener;
  // Both overloads must reject the null request before they take or open a connection. The peer
  // has no script, and the last check makes sure that nobody tried to connect to it.
  EXPECT_TRUE(Catch([&] { service->Execute(nullptr); }).Is<base::OXNullPtr>());
  EXPECT_TRUE(Catch([&] { service->Execute(nullptr, &listener); }).Is<base::OXNullPtr>());
  EXPECT_EQ(0, service->OpenCount());
  EXPECT_TRUE(peer.AcceptNone(0.1));
}

TEST_F(ServiceTest, CreateChecksItsArgumentsInOrder) {
  // Creating the factory connects to nothing, so no peer is needed on this name.
  ncomm::PipeFactory* factory = ncomm::PipeFactory::Create(UniquePipeName("create"));
  const struct {
    const char* name;
    bool factory;
    int32_t maxConnections;
    int32_t maxRequests;
    // Null means that Create is expected to succeed; the message is then not looked at.
    const std::type_info* type;
    const char* message;
  } cases[] = {
      {"null factory", false, 4, 0, &typeid(base::OXNullPtr), ""},
      {"null factory before bad counts", false, 0, -1, &typeid(base::OXNullPtr), ""},
      {"no connections", true, 0, 0, &typeid(base::OXIllegalArgument), "maxConnections <= 0"},
      {"negative connections", true, -1, 0, &typeid(base::OXIllegalArgument),
       "maxConnections <= 0"},
      {"connections before requests", true, 0, -1, &typeid(base::OXIllegalArgument),
       "maxConnections <= 0"},
      {"negative requests", true, 1, -1, &typeid(base::OXIllegalArgument), "maxRequests < 0"},
      {"most negative requests", true, 1, INT32_MIN, &typeid(base::OXIllegalArgument),
       "maxRequests < 0"},
      {"no request limit", true, 1, 0, nullptr, ""},
      {"limits", true, 4, 1, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ncomm::NCService* service = nullptr;
    Thrown thrown = Catch([&] {
      service =
          ncomm::NCService::Create(c.factory ? factory : nullptr, c.maxConnections, c.maxRequests);
    });
    if (c.type == nullptr) {
      EXPECT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
      ASSERT_NE(nullptr, service);
      // A new service is open although it holds no connection; the first one is made by the first
      // call.
      EXPECT_TRUE(service->IsOpen());
      EXPECT_EQ(0, service->OpenCount());
    } else {
      EXPECT_TRUE(Raised(thrown, *c.type, c.message));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Dispose
// ---------------------------------------------------------------------------------------------

TEST_F(ServiceTest, DisposeEndsTheService) {
  ScriptedPeer peer(UniquePipeName("dispose"));
  peer.Start({PeerScript().OpenStream().Answer(ResultRecord(M())).WaitForEnd().Signal("closed")});
  {
    base::AutoReleaseScope pool;
    ncomm::NCService* service = ServiceOn(peer.PipeName());
    EXPECT_TRUE(service->IsOpen());
    service->Execute(RequestFor("Call"));
    EXPECT_TRUE(service->IsOpen());
    service->Dispose(false);
    EXPECT_FALSE(service->IsOpen());
    EXPECT_EQ(0, service->OpenCount());
    // The idle connection was closed with the closing record, and its pipe at once.
    EXPECT_TRUE(peer.WaitSignal("closed", kPeerWait));

    // A disposed service refuses the call instead of opening a new connection. The check at the
    // end that nothing was accepted confirms that it does not connect first and fail later.
    Thrown thrown = Catch([&] { service->Execute(RequestFor("Call")); });
    EXPECT_TRUE(Raised(thrown, typeid(base::OXIllegalState), "NCService already disposed."));
    RecordingListener listener;
    thrown = Catch([&] { service->Execute(RequestFor("Call"), &listener); });
    EXPECT_TRUE(Raised(thrown, typeid(base::OXIllegalState), "NCService already disposed."));
    service->Dispose(false);  // again: nothing left to do
    service->Dispose(true);
    EXPECT_FALSE(service->IsOpen());
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  EXPECT_TRUE(peer.AcceptNone(0.1));
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("Call"), ClosingRecord()})),
            Hex(peer.Connection(0).received));
}

TEST_F(ServiceTest, DisposeWithAbortFailsTheCallInProgress) {
  ScriptedPeer peer(UniquePipeName("disposeabort"));
  peer.Start({PeerScript().OpenStream().ReadValue().Signal("request").WaitForEnd()});
  {
    base::AutoReleaseScope pool;
    KeepingPipeFactory* factory = KeepingPipeFactory::Create(peer.PipeName());
    ncomm::NCService* service = ncomm::NCService::Create(factory, 4, 0);
    // Written by the calling thread and read by this one only after the join, so it needs no lock.
    Thrown thrown;
    std::thread caller = rttest::StartFreshThread([&] {
      base::AutoReleaseScope threadPool;
      thrown = Catch([&] { service->Execute(RequestFor("Wait")); });
    });
    ASSERT_TRUE(peer.WaitSignal("request", kPeerWait));
    // The call waits for its answer in a read on the pipe.
    WaitUntil([&] {
      io::PipeChannel* channel = factory->Channel(0);
      return channel != nullptr && channel->WaitingTransfers() == 1;
    });
    // Passing true breaks off the call in progress. The script sends no answer and waits for the
    // client to end the connection, so the blocked read cannot finish by itself.
    service->Dispose(true);
    // Dispose returns once the busy connection has been handed back.
    EXPECT_EQ(0, service->OpenCount());
    EXPECT_FALSE(service->IsOpen());
    caller.join();
    ASSERT_NE(nullptr, thrown.type);
    // Either class is accepted: the broken read may surface as an error of the system or as the
    // end of the stream.
    EXPECT_TRUE(thrown.Is<system::OXSysError>() || thrown.Is<io::OXEndOfFile>())
        << thrown.TypeName() << ": " << thrown.message;
  }
  peer.Join();
  EXPECT_EQ("", peer.Problems());
  EXPECT_TRUE(peer.Connection(0).sawEnd);
  // Unlike an orderly Dispose, the abort sends no closing record: the bytes stop after the
  // request.
  EXPECT_EQ(Hex(Concat({ClientTag(), OwnHandshake(), RequestRecord("Wait")})),
            Hex(peer.Connection(0).received));
}

}  // namespace
}  // namespace oxcore::nctest
