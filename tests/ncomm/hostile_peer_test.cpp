// The library client against servers that break the protocol: each failure is an exception of
// the library's family, nothing is pooled, memory stays bounded, and the service recovers.
#include <gtest/gtest.h>

#include <string>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/memory_support.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_hostile_scripts.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/runtime_support.h"

namespace oxcore::nctest {
namespace {

using iotest::Catch;
using iotest::Thrown;

class HostilePeerTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(HostilePeerTest, EveryBreachIsALibraryExceptionAndTheServiceRecovers) {
  for (const HostileScript& hostile : HostileScripts()) {
    SCOPED_TRACE(hostile.name);
    base::AutoReleaseScope casePool;
    ScriptedPeer peer(UniquePipeName("hostile"));
    peer.Start({hostile.script, PeerScript()
                                    .OpenStream()
                                    .Answer(ResultRecord(data::NewMap(kAutoRelease, nullptr)))
                                    .WaitForEnd()});
    ncomm::NCService* service = ServiceOn(peer.PipeName());
    {
      // The objects of a failed call go with this pool, which lets the peer see the end.
      base::AutoReleaseScope pool;
      RecordingListener listener;
      Thrown thrown = Catch([&] { service->Execute(RequestFor("Call"), &listener); });
      ASSERT_NE(nullptr, thrown.type) << "the call succeeded";
      bool expected = false;
      for (const std::type_info* type : hostile.raises)
        expected = expected || *thrown.type == *type;
      EXPECT_TRUE(expected) << rttest::ClassNameOf(*thrown.type) << ": " << thrown.message;
      if (!hostile.messagePart.empty()) {
        EXPECT_NE(std::string::npos, thrown.message.find(hostile.messagePart)) << thrown.message;
      }
      EXPECT_EQ(0, service->OpenCount());
    }
    {
      base::AutoReleaseScope pool;
      Thrown thrown = Catch([&] { service->Execute(RequestFor("Again")); });
      EXPECT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
      EXPECT_EQ(1, service->OpenCount());
      service->Dispose(false);
    }
    peer.Join();
    ASSERT_EQ(2, peer.Accepted()) << peer.Problems();
    // The good connection went as scripted (the hostile one may end in a failed write).
    EXPECT_EQ("", peer.Connection(1).failure);
  }
}

// Counts the progress reports of a call and follows what the calling thread keeps meanwhile: the
// blocks it has allocated and not freed, and the process's resident memory, from the report
// `kSettled` on (by then every buffer and pool block of the call exists).
class MemoryWatch final : public ncomm::INCListener {
 public:
  static constexpr int64_t kSettled = 1000;
  static constexpr int64_t kSampleEvery = 50000;

  void OnProgress(ncomm::INCRequest*, data::IOXString*, double) override {
    ++reports_;
    const int64_t live = static_cast<int64_t>(base::HeapAllocationCount()) -
                         static_cast<int64_t>(base::HeapFreeCount());
    if (reports_ == kSettled) {
      liveAtStart_ = live;
      residentAtStart_ = memtest::ResidentBytes();
    } else if (reports_ > kSettled) {
      if (live - liveAtStart_ > liveGrowth_) liveGrowth_ = live - liveAtStart_;
      if (reports_ % kSampleEvery == 0) Sample();
    }
  }
  void Sample() {
    const int64_t resident = memtest::ResidentBytes();
    if (resident - residentAtStart_ > residentGrowth_)
      residentGrowth_ = resident - residentAtStart_;
  }

  int64_t Reports() const { return reports_; }
  int64_t LiveGrowth() const { return liveGrowth_; }
  int64_t ResidentGrowth() const { return residentGrowth_; }
  bool Measured() const { return residentAtStart_ >= 0; }

 private:
  int64_t reports_ = 0;
  int64_t liveAtStart_ = 0;
  int64_t liveGrowth_ = 0;
  int64_t residentAtStart_ = -1;
  int64_t residentGrowth_ = 0;
};

TEST_F(HostilePeerTest, ChattyServerCostsTheClientOneRecordAtATime) {
  // A server may send any number of progress records before its result: each one is released
  // once it has been handled, so a million of them leave the client as they found it.
  constexpr int32_t kRecordsPerChunk = 1000;
  constexpr int32_t kChunks = 1000;
  data::IOXMap* progress =
      data::NewMap(kAutoRelease, data::Literal("taskname"), data::Literal("copy"),
                   data::Literal("progress"), data::NewDouble(kAutoRelease, 0.5), nullptr);
  const Bytes record = Serialized(ProgressRecord(progress));
  Bytes chunk;
  for (int32_t i = 0; i < kRecordsPerChunk; ++i)
    chunk.insert(chunk.end(), record.begin(), record.end());
  ScriptedPeer peer(UniquePipeName("chatty"));
  peer.Start({PeerScript()
                  .OpenStream()
                  .ReadValue()
                  .SendRepeated(chunk, kChunks)
                  .SendValue(ResultRecord(data::NewMap(kAutoRelease, nullptr)))
                  .WaitForEnd()});
  ncomm::NCService* service = ServiceOn(peer.PipeName());
  MemoryWatch watch;
  Thrown thrown = Catch([&] { service->Execute(RequestFor("Chat"), &watch); });
  watch.Sample();
  EXPECT_EQ(nullptr, thrown.type) << thrown.TypeName() << ": " << thrown.message;
  EXPECT_EQ(int64_t{kRecordsPerChunk} * kChunks, watch.Reports());
  // The blocks a record makes are freed before the next arrives (a few may stay with the pools'
  // spares or a buffer's growth; a million records kept would be millions).
  EXPECT_LE(watch.LiveGrowth(), 16);
  if (memtest::kResidentMemoryFollowsTheHeap && watch.Measured()) {
    EXPECT_LT(watch.ResidentGrowth(), int64_t{1} << 20);
  }
  service->Dispose(false);
  peer.Join();
  EXPECT_EQ("", peer.Problems());
}

}  // namespace
}  // namespace oxcore::nctest
