// The value objects of a remote call: NCRequest, NCResult and NCException.
#include "oxcore/ncomm/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/log.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/runtime_support.h"
#include "tests/support/sys_support.h"

namespace oxcore::nctest {
namespace {

using data::Literal;
using iotest::Catch;
using iotest::Thrown;

// Builds requests, results and exceptions directly, with no server or connection, and checks what
// they own. The recurring pattern is to pass in a mutable string or map, change it afterwards, and
// read the object back, which shows whether it took a copy or kept a reference. The remaining
// tests cover null arguments, timeouts, descriptions, logging and concurrent first access to the
// params map. The fixture's pool takes the autoreleased objects the tests create.
class RequestTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

std::string Text(const data::IOXString* string) { return systest::Narrow(string); }

TEST_F(RequestTest, NewRequestHasACopyOfTheNameEmptyParamsAndNoTimeout) {
  data::MutableString* name = Literal("Quit")->MutableCopy();
  ncomm::NCRequest* request = ncomm::NCRequest::Create(name);
  name->AppendFormat("Server");  // the request keeps its own immutable copy
  EXPECT_EQ("Quit", Text(request->GetCall()));
  // Equal text alone would not prove a copy, so the addresses are compared too. They are cast to
  // void pointers because the two types differ.
  EXPECT_NE(static_cast<const void*>(name), static_cast<const void*>(request->GetCall()));
  EXPECT_EQ(0, request->GetParams()->Count());
  EXPECT_EQ(0.0, request->GetTimeout());
}

TEST_F(RequestTest, ParamsAreTheRequestsOwnMap) {
  ncomm::NCRequest* request = ncomm::NCRequest::Create(Literal("Copy"));
  request->GetParams()->Put(Literal("from"), Literal("a.txt"));
  // Two reads must give the same pointer. With a new map for each call, the Put above would be
  // lost to later readers.
  EXPECT_EQ(request->GetParams(), request->GetParams());
  EXPECT_EQ("a.txt", Text(Cast<data::IOXString>(request->GetParams()->Get(Literal("from")))));
}

// The params map is made when first asked for; threads asking at once all get the same one.
TEST_F(RequestTest, ThreadsAskingForParamsAtOnceGetOneMap) {
  constexpr int kThreads = 8;
  // One round may miss the race, so it is repeated 20 times, each with a new request whose map has
  // not been asked for yet.
  for (int round = 0; round < 20; ++round) {
    ncomm::NCRequest* request = ncomm::NCRequest::Create(Literal("Copy"));
    std::vector<data::IOXMutableMap*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread reports in and spins until all eight have, so that the GetParams calls start
        // as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. The
        // slots are read after the joins.
        seen[static_cast<std::size_t>(t)] = request->GetParams();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (data::IOXMutableMap* params : seen) EXPECT_EQ(request->GetParams(), params);
    EXPECT_EQ(0, request->GetParams()->Count());
  }
}

TEST_F(RequestTest, SetTimeoutStoresAnyValueAndReturnsTheRequest) {
  ncomm::NCRequest* request = ncomm::NCRequest::Create(Literal("Quit"));
  // Negative and zero values are stored as given, without clamping or an exception. The values are
  // exactly representable, so comparing doubles with == is sound.
  for (double seconds : {-1.0, 0.25, 120.0, 0.0}) {
    EXPECT_EQ(request, request->SetTimeout(seconds));
    EXPECT_EQ(seconds, request->GetTimeout());
  }
}

TEST_F(RequestTest, CreateRefusesNulls) {
  EXPECT_TRUE(Catch([] { ncomm::NCRequest::Create(nullptr); }).Is<base::OXNullPtr>());
  const data::IOXMap* empty = data::NewMap(kAutoRelease, nullptr);
  Thrown thrown =
      Catch([&] { ncomm::NCResult::Create(nullptr, const_cast<data::IOXMap*>(empty)); });
  EXPECT_TRUE(thrown.Is<base::OXNullPtr>()) << thrown.TypeName();
  thrown = Catch([] { ncomm::NCResult::Create(Literal("Quit"), nullptr); });
  EXPECT_TRUE(thrown.Is<base::OXNullPtr>()) << thrown.TypeName();
}

TEST_F(RequestTest, Descriptions) {
  ncomm::NCRequest* request = ncomm::NCRequest::Create(Literal("QuitServer"));
  // The expected text is built from the object's own default description, since that part differs
  // from one object to the next.
  EXPECT_EQ(systest::DefaultDescriptionOf(request) + " { call = QuitServer, params = " +
                systest::DescriptionOf(request->GetParams()) + " }",
            systest::DescriptionOf(request));

  data::IOXMap* results =
      data::NewMap(kAutoRelease, Literal("n"), data::NewInt(kAutoRelease, 7), nullptr);
  ncomm::NCResult* result = ncomm::NCResult::Create(Literal("QuitServer"), results);
  EXPECT_EQ(systest::DefaultDescriptionOf(result) + " { call = QuitServer, results = " +
                systest::DescriptionOf(result->GetResults()) + " }",
            systest::DescriptionOf(result));
}

TEST_F(RequestTest, ResultKeepsImmutableCopies) {
  data::MutableMap* results = data::NewMutableMap(kAutoRelease, 0);
  results->Put(Literal("n"), data::NewInt(kAutoRelease, 1));
  data::MutableString* call = Literal("Get")->MutableCopy();
  ncomm::NCResult* result = ncomm::NCResult::Create(call, results);
  // One existing key is changed and one is added, so a shared map would show up both as a wrong
  // value and as a wrong count.
  results->Put(Literal("n"), data::NewInt(kAutoRelease, 2));
  results->Put(Literal("m"), data::NewInt(kAutoRelease, 3));
  call->AppendFormat("Info");

  EXPECT_EQ("Get", Text(result->GetCall()));
  ASSERT_EQ(1, result->GetResults()->Count());
  EXPECT_EQ(1, Cast<data::IOXNumber>(result->GetResults()->Get(Literal("n")))->IntValue());
  // The copy must not be castable back to the mutable interface, or a holder of the result could
  // change it.
  EXPECT_EQ(nullptr, dynamic_cast<data::IOXMutableMap*>(result->GetResults()));
}

TEST_F(RequestTest, ResultOfAnEmptyMapIsAnImmutableEmptyCopy) {
  data::MutableMap* results = data::NewMutableMap(kAutoRelease, 0);
  ncomm::NCResult* result = ncomm::NCResult::Create(Literal("Get"), results);
  // The source map gets its entry after the result was made. An implementation that kept the
  // caller's map when it was empty would now show one entry.
  results->Put(Literal("n"), data::NewInt(kAutoRelease, 1));
  ASSERT_NE(nullptr, result->GetResults());
  EXPECT_EQ(0, result->GetResults()->Count());
  EXPECT_EQ(nullptr, result->GetResults()->Get(Literal("n")));
  EXPECT_EQ(nullptr, dynamic_cast<data::IOXMutableMap*>(result->GetResults()));
  EXPECT_NE(static_cast<const void*>(results), static_cast<const void*>(result->GetResults()));
}

TEST_F(RequestTest, ExceptionCarriesReasonAndMessage) {
  ncomm::NCException exception(Literal("errReason"), Literal("errWhy"));
  EXPECT_EQ("errReason", Text(exception.GetReason()));
  EXPECT_EQ("errWhy", Text(exception.Message()));
  const base::OXException& base = exception;  // one of the library's family
  EXPECT_EQ("errWhy", Text(base.Message()));
}

TEST_F(RequestTest, ExceptionCopiesCopyMessageAndReasonAndShareTheTrace) {
  data::MutableString* reason = Literal("kBusy")->MutableCopy();
  ncomm::NCException original(reason, Literal("server busy"));
  // If the exception shared the string, its reason would now read "kBusy!".
  reason->AppendFormat("!");  // the exception holds its own copy
  ASSERT_EQ("kBusy", Text(original.GetReason()));

  ncomm::NCException copy(original);
  EXPECT_EQ("kBusy", Text(copy.GetReason()));
  EXPECT_EQ("server busy", Text(copy.Message()));
  // The trace is compared by pointer: a copy refers to the original's trace and does not record
  // one of its own.
  EXPECT_EQ(original.Trace(), copy.Trace());

  // The target starts with a different reason and message, so the checks below fail if assignment
  // leaves either in place.
  ncomm::NCException assigned(Literal("other"), Literal("other message"));
  assigned = original;
  EXPECT_EQ("kBusy", Text(assigned.GetReason()));
  EXPECT_EQ("server busy", Text(assigned.Message()));
  EXPECT_EQ(original.Trace(), assigned.Trace());

  // The alias makes this a self-assignment without writing it as one. An operator that released
  // its old strings before taking the new ones could lose them here.
  ncomm::NCException& same = assigned;
  assigned = same;  // self-assignment keeps everything
  EXPECT_EQ("kBusy", Text(assigned.GetReason()));

  // Thrown and caught by value like every exception of the family.
  try {
    throw copy;
  } catch (const ncomm::NCException& caught) {
    EXPECT_EQ("kBusy", Text(caught.GetReason()));
    EXPECT_EQ("server busy", Text(caught.Message()));
  }
}

TEST_F(RequestTest, ExceptionLogLeavesOutTheReason) {
  ncomm::NCException exception(Literal("kSecretReason"), Literal("errWhy"));
  // The capture has to exist before Log is called, so that it receives the lines.
  rttest::LogCapture log;
  exception.Log(util::kLogError);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(rttest::LogCapture::Prefix("ERROR") + "oxcore::ncomm::NCException: errWhy", lines[0]);
  // The whole captured text is searched, not just the first line, so the reason may not turn up in
  // a later line either.
  EXPECT_EQ(std::string::npos, log.Text().find("kSecretReason"));
}

}  // namespace
}  // namespace oxcore::nctest
