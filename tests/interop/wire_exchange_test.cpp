// The wire between processes of two pointer widths: oxcore_wire_peer, built for the pointer
// width OXCORE_WIRE_PEER_POINTER_BYTES (on the 64-bit Windows build a 32-bit program, run beside
// this 64-bit one in one Wine prefix), writes the same bytes for the same values as this process,
// and reads what this process wrote back to the same values.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/environment.h"
#include "tests/interop/wire.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/process.h"

namespace oxcore::wire {
namespace {

constexpr double kWaitSeconds = 60.0;

// Equal bytes, or where they first differ, with a few bytes of each side from there.
::testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  auto window = [at](const Bytes& bytes) {
    const std::size_t end = at + 16 < bytes.size() ? at + 16 : bytes.size();
    return iotest::Hex(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(end)));
  };
  return ::testing::AssertionFailure()
         << expected.size() << " bytes expected, " << actual.size() << " received; first "
         << "difference at byte " << at << ": expected " << window(expected) << ", received "
         << window(actual);
}

TEST(WireExchangeTest, APeerOfTheOtherWidthWritesAndReadsTheSameBytes) {
  base::AutoReleaseScope pool;
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\oxcore-wire-%u",
                static_cast<unsigned>(system::WinEnvironment::Instance()->GetProcessId()));
  Ref<io::PipeListener> listener(io::PipeListener::Create(data::Format(kAutoRelease, "%s", name)));
  std::unique_ptr<proctest::ChildProcess> peer =
      proctest::ChildProcess::Start(OXCORE_WIRE_PEER_EXE, {name});
  Ref<io::IOXNamedPipe> pipe(listener->Accept(kWaitSeconds));
  ASSERT_NE(nullptr, pipe.get()) << "the peer never connected: " << peer->Stderr();
  pipe->SetTimeout(kWaitSeconds);
  io::BufferedReader* reader = io::BufferedReader::Create(pipe.get(), 4096);

  EXPECT_TRUE(SameBytes(iotest::Word(OXCORE_WIRE_PEER_POINTER_BYTES), ReadFrame(reader)))
      << "the peer's pointer size; this process has " << sizeof(void*);
  const Bytes own = Encode(Values());
  EXPECT_TRUE(SameBytes(own, ReadFrame(reader))) << "the peer's encoding of the table";
  // Not every value reads back to its own bytes (a -0.0 comes back as the Int 0, the largest Uint
  // as the Int -1): the peer must read and write again exactly as this process does.
  WriteFrame(pipe.get(), own);
  EXPECT_TRUE(SameBytes(Encode(Decode(own)), ReadFrame(reader)))
      << "this process's encoding, read and written again by the peer";

  ASSERT_TRUE(peer->Wait(kWaitSeconds));
  EXPECT_EQ(0, peer->ExitCode());
  EXPECT_EQ("", peer->Stderr());
}

}  // namespace
}  // namespace oxcore::wire
