// A remote-call stream on a loop: the tag each way, whole records however the bytes arrive, one
// record at a time, refusals as soon as their bytes show them, output that waits for a slow peer
// without holding up the loop, and the ends of a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/loop_stream.h"
#include "tests/loop/loop_test_support.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::ncomm::detail {
namespace {

using iotest::Bytes;
using iotest::Concat;
using iotest::Text;
using iotest::Word;
using looptest::ClientRead;
using looptest::ClientWrite;
using looptest::CloseClient;
using looptest::ConnectedPair;
using looptest::HandlePair;

const uint8_t kTag[8] = {'O', 'X', 'N', 'C', 0, 0, 1, 44};

// Records what the stream reports; resumes only when told.
struct Host final : StreamHost {
  std::vector<std::string> events;
  std::vector<Bytes> records;
  int32_t ended = 1;  // 1: not ended
  bool released = false;
  bool endAtDeadline = false;
  int32_t sent = 0;
  io::RecordFramer::Status refused = io::RecordFramer::kNeedMore;

  void OnRecordStarted(LoopStream&) noexcept override { events.push_back("started"); }
  void OnRecord(LoopStream&, const uint8_t* bytes, std::size_t size, uint64_t) noexcept override {
    events.push_back("record");
    records.emplace_back(bytes, bytes + size);
  }
  void OnRefused(LoopStream&, io::RecordFramer::Status status, const uint8_t*,
                 std::size_t) noexcept override {
    events.push_back("refused");
    refused = status;
  }
  void OnSent(LoopStream&) noexcept override { ++sent; }
  void OnDeadline(LoopStream& stream) noexcept override {
    events.push_back("deadline");
    if (endAtDeadline) stream.End();
  }
  void OnEnded(LoopStream&, int32_t error) noexcept override {
    events.push_back("ended");
    ended = error;
  }
  void OnReleased(LoopStream&) noexcept override { released = true; }
};

struct Fixture {
  EventLoop loop;
  RecordBufferPool buffers;
  Host host;
  LoopStream stream{loop, buffers, host};
  HandlePair pair = ConnectedPair(1 << 16);

  Fixture() { stream.Start(pair.server, kTag); }
  ~Fixture() {
    stream.End();
    Pump([this] { return host.released; });
    if (pair.client != io::kInvalidHandle) CloseClient(pair.client);
  }
  template <class Until>
  void Pump(Until until) {
    for (int32_t round = 0; round < 3000 && !until(); ++round) loop.RunOnce(0.001);
  }
  void Pump() {
    for (int32_t round = 0; round < 5; ++round) loop.RunOnce(0.001);
  }
  void Write(const Bytes& bytes) {
    ASSERT_TRUE(ClientWrite(pair.client, bytes.data(), static_cast<int32_t>(bytes.size())));
  }
};

Bytes Record(const char* text) {
  return Concat({Word(io::kTypeList), Word(2), Word(io::kTypeString), Word(4), Text(text),
                 Word(io::kTypeMap), Word(0)});
}

TEST(LoopStreamTest, DeliversWholeRecordsOneAtATimeHoweverTheyArrive) {
  Fixture f;
  Bytes tag(8);
  f.Pump();
  ASSERT_TRUE(ClientRead(f.pair.client, tag.data(), 8));
  EXPECT_EQ(Bytes(kTag, kTag + 8), tag) << "the server's tag goes first";
  const Bytes first = Record("abcd");
  const Bytes tagged = Concat({Bytes(kTag, kTag + 8), first});
  for (uint8_t byte : tagged) {  // the tag and the first record, a byte at a time
    f.Write(Bytes{byte});
    f.Pump();
  }
  ASSERT_EQ(1u, f.host.records.size());
  EXPECT_EQ(first, f.host.records[0]);
  // The next two records come together, while the host still has the first: nothing is read.
  const Bytes second = Record("efgh");
  const Bytes third = Concat({Word(io::kTypeNull)});
  f.Write(Concat({second, third}));
  f.Pump();
  EXPECT_EQ(1u, f.host.records.size());
  f.stream.Resume();
  f.Pump([&] { return f.host.records.size() == 2; });
  ASSERT_EQ(2u, f.host.records.size());
  EXPECT_EQ(second, f.host.records[1]);
  f.stream.Resume();  // the third was buffered behind the second already
  ASSERT_EQ(3u, f.host.records.size());
  EXPECT_EQ(third, f.host.records[2]);
  f.stream.Resume();
  f.Pump();
  // A record that arrives whole is reported without a start of its own.
  EXPECT_EQ((std::vector<std::string>{"started", "record", "record", "record"}), f.host.events);
  EXPECT_EQ(0, f.buffers.Out()) << "an idle stream holds no buffer";
  EXPECT_FALSE(f.stream.HasRecordBytes());
}

TEST(LoopStreamTest, RefusesABadTagAndARecordBeyondItsBudgetAtOnce) {
  {
    Fixture f;
    f.Write(Text("OXNB"));
    f.Pump([&] { return f.host.ended != 1; });
    EXPECT_EQ(LoopStream::kBadTag, f.host.ended);
    f.Pump([&] { return f.host.released; });
    EXPECT_TRUE(f.host.released);
  }
  {
    Fixture f;
    f.stream.SetRecordBudget(100);
    // Only the head of a text of 1000 bytes: refused before its bytes come.
    f.Write(Concat({Bytes(kTag, kTag + 8), Word(io::kTypeString), Word(1000)}));
    f.Pump([&] { return f.host.refused != io::RecordFramer::kNeedMore; });
    EXPECT_EQ(io::RecordFramer::kOverBudget, f.host.refused);
    EXPECT_EQ(1, f.host.ended) << "the host decides what a refusal ends";
  }
}

TEST(LoopStreamTest, SendsInOrderWithoutWaitingForAPeerThatDoesNotRead) {
  Fixture f;
  Bytes expected(kTag, kTag + 8);
  for (int32_t part = 0; part < 3; ++part) {
    const Bytes bytes(300000, static_cast<uint8_t>('a' + part));
    f.stream.Send(bytes.data(), bytes.size());
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  f.Pump();  // returns: the loop waits for nobody
  EXPECT_EQ(0, f.host.sent);
  EXPECT_GT(f.stream.Unsent(), 0u);
  Bytes received(expected.size());
  size_t at = 0;
  for (int32_t round = 0; round < 100000 && at < received.size(); ++round) {
    f.Pump();
    const int32_t got = looptest::ClientReadSome(
        f.pair.client, received.data() + at,
        static_cast<int32_t>(std::min<size_t>(65536, received.size() - at)));
    ASSERT_GE(got, 0);
    at += static_cast<size_t>(got);
  }
  f.Pump([&] { return f.host.sent > 0; });
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(1, f.host.sent);
  EXPECT_EQ(0u, f.stream.Unsent());
}

TEST(LoopStreamTest, EndsAtThePeersCloseAndAtItsDeadline) {
  {
    Fixture f;
    f.Write(Bytes(kTag, kTag + 8));
    f.Pump();
    CloseClient(f.pair.client);
    f.pair.client = io::kInvalidHandle;
    f.Pump([&] { return f.host.released; });
    EXPECT_EQ(0, f.host.ended) << "the end of the stream";
    EXPECT_TRUE(f.host.released);
  }
  {
    Fixture f;
    f.host.endAtDeadline = true;
    f.Write(Concat({Bytes(kTag, kTag + 8), Word(io::kTypeList), Word(3)}));  // a record begun
    f.Pump([&] { return f.stream.HasRecordBytes(); });
    f.stream.SetDeadline(LoopClock::now() + std::chrono::milliseconds(20));
    f.Pump([&] { return f.host.released; });
    EXPECT_EQ((std::vector<std::string>{"started", "deadline"}), f.host.events);
    EXPECT_EQ(0, f.buffers.Out()) << "the buffer of the record begun goes back";
  }
}

}  // namespace
}  // namespace oxcore::ncomm::detail
