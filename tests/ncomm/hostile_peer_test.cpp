// The library client against servers that break the protocol: each failure is an exception of
// the library's family, nothing is pooled, memory stays bounded, and the service recovers.
#include <gtest/gtest.h>

#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "tests/support/io_fake_channel.h"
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
    peer.Start({hostile.script,
                PeerScript()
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
      for (const std::type_info* type : hostile.raises) expected = expected || *thrown.type == *type;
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

}  // namespace
}  // namespace oxcore::nctest
