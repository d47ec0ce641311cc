// The buffered reader and writer, observed through the exact calls they make on a counting
// in-memory channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <typeinfo>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/io_exception.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::io {
namespace {

using iotest::Bytes;
using iotest::Catch;
using iotest::ChannelCall;
using iotest::CloseCall;
using iotest::FakeChannel;
using iotest::FlushCall;
using iotest::ReadCall;
using iotest::Thrown;
using iotest::WriteCall;
using Calls = std::vector<ChannelCall>;

// 0, 1, 2, ... as bytes.
Bytes Sequence(std::size_t count, uint8_t first = 0) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A call that must fail with the exception class and message given.
struct FailureCase {
  const char* name;
  std::function<void()> body;
  const std::type_info& type;
  const char* message;
};

template <std::size_t N>
void ExpectFailures(const FailureCase (&cases)[N]) {
  for (const FailureCase& c : cases) {
    Thrown thrown = Catch(c.body);
    ASSERT_NE(nullptr, thrown.type) << c.name;
    EXPECT_TRUE(*thrown.type == c.type) << c.name << ": " << thrown.TypeName();
    EXPECT_EQ(c.message, thrown.message) << c.name;
  }
}

class BufferedTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
  Ref<FakeChannel> channel_ = Ref<FakeChannel>::Adopt(FakeChannel::New());
};

// ---------------------------------------------------------------------------------------------
// Reader

using BufferedReaderTest = BufferedTest;

TEST_F(BufferedReaderTest, SmallReadsAreServedFromOneFullRefill) {
  channel_->AddInput(Sequence(40));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);

  Bytes got(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(4, reader->Read(got.data(), 4)) << "read " << i;
    EXPECT_EQ(Sequence(4, static_cast<uint8_t>(4 * i)), got) << "read " << i;
  }
  EXPECT_EQ((Calls{ReadCall(16, 16)}), channel_->Calls());

  ASSERT_EQ(4, reader->Read(got.data(), 4));
  EXPECT_EQ(Sequence(4, 16), got);
  EXPECT_EQ((Calls{ReadCall(16, 16), ReadCall(16, 16)}), channel_->Calls());
  EXPECT_EQ(12, reader->Available());
}

TEST_F(BufferedReaderTest, LargeReadBypassesTheBufferAndStopsOnlyAtEndOfStream) {
  channel_->AddInput(Sequence(40));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);

  Bytes got(100);
  EXPECT_EQ(40, reader->Read(got.data(), 100));
  EXPECT_EQ(Sequence(40), Bytes(got.begin(), got.begin() + 40));
  // Straight into the destination; the reader asks again for the rest and learns of the end.
  EXPECT_EQ((Calls{ReadCall(100, 40), ReadCall(60, 0)}), channel_->Calls());

  channel_->ClearCalls();
  EXPECT_EQ(0, reader->Read(got.data(), 1));
  EXPECT_EQ((Calls{ReadCall(16, 0)}), channel_->Calls());
}

TEST_F(BufferedReaderTest, ShortChannelReadsAreCollectedUntilTheRequestIsMet) {
  channel_->AddInput(Sequence(40));
  channel_->SetReadChunk(3);
  BufferedReader* reader = BufferedReader::Create(channel_, 16);

  Bytes got(10);
  EXPECT_EQ(10, reader->Read(got.data(), 10));
  EXPECT_EQ(Sequence(10), got);
  EXPECT_EQ((Calls{ReadCall(16, 3), ReadCall(16, 3), ReadCall(16, 3), ReadCall(16, 3)}),
            channel_->Calls());
  EXPECT_EQ(2, reader->Available());
}

TEST_F(BufferedReaderTest, BufferedBytesComeFirstThenTheRestBypasses) {
  channel_->AddInput(Sequence(40));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  Bytes got(30);
  ASSERT_EQ(2, reader->Read(got.data(), 2));
  channel_->ClearCalls();

  EXPECT_EQ(30, reader->Read(got.data(), 30));
  EXPECT_EQ(Sequence(30, 2), got);
  // 14 from the buffer, then 16 left to read, which is not below the capacity.
  EXPECT_EQ((Calls{ReadCall(16, 16)}), channel_->Calls());
}

TEST_F(BufferedReaderTest, ZeroCountTouchesNothing) {
  channel_->AddInput(Sequence(4));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  EXPECT_EQ(0, reader->Read(nullptr, 0));
  reader->ReadFully(nullptr, 0);
  EXPECT_TRUE(channel_->Calls().empty());
}

TEST_F(BufferedReaderTest, CapacityZeroReadsEverythingStraightThrough) {
  channel_->AddInput(Sequence(8));
  BufferedReader* reader = BufferedReader::Create(channel_, 0);
  Bytes got(3);
  EXPECT_EQ(3, reader->Read(got.data(), 3));
  EXPECT_EQ(3, reader->Read(got.data(), 3));
  EXPECT_EQ(Sequence(3, 3), got);
  EXPECT_EQ((Calls{ReadCall(3, 3), ReadCall(3, 3)}), channel_->Calls());
}

TEST_F(BufferedReaderTest, ReadFullyAcrossRefills) {
  channel_->AddInput(Sequence(40));
  channel_->SetReadChunk(5);
  BufferedReader* reader = BufferedReader::Create(channel_, 8);
  Bytes got(12);
  reader->ReadFully(got.data(), 12);
  EXPECT_EQ(Sequence(12), got);
}

TEST_F(BufferedReaderTest, ReadFullyAtEndOfStreamKeepsWhatArrived) {
  channel_->AddInput(Sequence(5));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  Bytes got(8, 0xEE);

  Thrown thrown = Catch([&] { reader->ReadFully(got.data(), 8); });
  EXPECT_TRUE(thrown.Is<OXEndOfFile>()) << thrown.TypeName();
  EXPECT_EQ("<End Of File>", thrown.message);
  EXPECT_EQ((Bytes{0, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE}), got);
  EXPECT_EQ(0, reader->Available());
}

TEST_F(BufferedReaderTest, BadArguments) {
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  uint8_t byte = 0;
  const FailureCase cases[] = {
      {"ReadFully negative", [&] { reader->ReadFully(&byte, -1); }, typeid(base::OXIllegalArgument),
       "length < 0"},
      {"ReadFully null", [&] { reader->ReadFully(nullptr, 4); }, typeid(base::OXNullPtr), ""},
      {"Read negative", [&] { reader->Read(&byte, -1); }, typeid(base::OXIllegalArgument),
       "length < 0"},
      {"Read null", [&] { reader->Read(nullptr, 4); }, typeid(base::OXNullPtr), ""},
      {"Write", [&] { reader->Write(&byte, 1); }, typeid(base::OXUnsupportedOperation),
       "Write() not supported"},
      {"Create null", [&] { BufferedReader::Create(nullptr, 16); }, typeid(base::OXNullPtr), ""},
      {"Create negative", [&] { BufferedReader::Create(channel_, -1); },
       typeid(base::OXIllegalArgument), "size < 0"},
  };
  ExpectFailures(cases);
  EXPECT_TRUE(channel_->Calls().empty());
}

TEST_F(BufferedReaderTest, CloseClosesTheChannelEveryTimeAndStopsReading) {
  channel_->AddInput(Sequence(40));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  uint8_t byte;
  ASSERT_EQ(1, reader->Read(&byte, 1));

  reader->Close();
  reader->Close();
  EXPECT_TRUE(reader->IsClosed());
  EXPECT_EQ((Calls{ReadCall(16, 16), CloseCall(), CloseCall()}), channel_->Calls());

  for (auto body : {std::function<void()>([&] { reader->Read(&byte, 1); }),
                    std::function<void()>([&] { reader->ReadFully(&byte, 1); })}) {
    Thrown thrown = Catch(body);
    EXPECT_TRUE(thrown.Is<base::OXIllegalState>()) << thrown.TypeName();
    EXPECT_EQ("Channel Closed", thrown.message);
  }
  EXPECT_EQ(3u, channel_->Calls().size());
}

TEST_F(BufferedReaderTest, FlushDoesNothingAndThereIsNoHandle) {
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  reader->Flush();
  EXPECT_TRUE(channel_->Calls().empty());
  EXPECT_EQ(kInvalidHandle, reader->GetHandle());
}

TEST_F(BufferedReaderTest, ChannelFailurePassesThroughAndTheReaderGoesOn) {
  channel_->AddInput(Sequence(8));
  BufferedReader* reader = BufferedReader::Create(channel_, 16);
  channel_->FailNext(ChannelCall::kRead);
  uint8_t byte = 0;
  Thrown thrown = Catch([&] { reader->Read(&byte, 1); });
  EXPECT_TRUE(thrown.Is<OXTimeOut>()) << thrown.TypeName();
  EXPECT_EQ("fake channel failure", thrown.message);
  EXPECT_EQ(0, reader->Available());

  ASSERT_EQ(1, reader->Read(&byte, 1));
  EXPECT_EQ(0, byte);
}

// Below 8192 bytes the buffer is part of the reader's own block; from 8192 on it is separate
// pages. Either way a read that spans a refill delivers the right bytes.
TEST_F(BufferedReaderTest, CapacitiesAroundThePageBufferLimit) {
  for (int32_t capacity : {8191, 8192, 20000}) {
    Ref<FakeChannel> channel = Ref<FakeChannel>::Adopt(FakeChannel::New());
    channel->AddInput(Sequence(50000));
    const uint64_t before = base::HeapAllocationCount();
    BufferedReader* reader = BufferedReader::Create(channel, capacity);
    EXPECT_EQ(1u, base::HeapAllocationCount() - before) << "capacity " << capacity;
    EXPECT_EQ(capacity, reader->Capacity());

    Bytes got(capacity - 1);
    ASSERT_EQ(capacity - 1, reader->Read(got.data(), capacity - 1));
    ASSERT_EQ(capacity - 1, reader->Read(got.data(), capacity - 1));
    EXPECT_EQ(Sequence(capacity - 1, static_cast<uint8_t>(capacity - 1)), got)
        << "capacity " << capacity;
    EXPECT_EQ((Calls{ReadCall(capacity, capacity), ReadCall(capacity, capacity)}), channel->Calls())
        << "capacity " << capacity;
  }
}

TEST_F(BufferedReaderTest, ReleasesItsChannel) {
  {
    base::AutoReleaseScope inner;
    BufferedReader::Create(channel_, 16);
    BufferedReader::Create(channel_, 9000);
    EXPECT_EQ(3, channel_->RefCount());
  }
  EXPECT_EQ(1, channel_->RefCount());
  EXPECT_TRUE(channel_->Calls().empty());
}

// ---------------------------------------------------------------------------------------------
// Writer

using BufferedWriterTest = BufferedTest;

TEST_F(BufferedWriterTest, SmallWritesFillTheBufferBeforeAnyChannelCall) {
  BufferedWriter* writer = BufferedWriter::Create(channel_, 8);
  const Bytes bytes = Sequence(9);
  EXPECT_EQ(7, writer->Write(bytes.data(), 7));
  EXPECT_EQ(1, writer->Write(bytes.data() + 7, 1));
  EXPECT_TRUE(channel_->Calls().empty());
  EXPECT_EQ(8, writer->Pending());

  EXPECT_EQ(1, writer->Write(bytes.data() + 8, 1));
  EXPECT_EQ((Calls{WriteCall(8)}), channel_->Calls());
  EXPECT_EQ(Sequence(8), channel_->Output());
  EXPECT_EQ(1, writer->Pending());
}

TEST_F(BufferedWriterTest, WhereEachWriteGoes) {
  struct Case {
    const char* name;
    int32_t buffered;  // written first, below the capacity of 8
    int32_t count;
    Calls calls;
    int32_t pending;
  };
  const Case cases[] = {
      {"fits behind", 3, 5, {}, 8},
      {"does not fit behind", 3, 6, {WriteCall(3)}, 6},
      {"capacity minus one into empty", 0, 7, {}, 7},
      {"exactly the capacity into empty", 0, 8, {WriteCall(8)}, 0},
      {"large after buffered", 3, 20, {WriteCall(3), WriteCall(20)}, 0},
      {"large into empty", 0, 20, {WriteCall(20)}, 0},
  };
  for (const Case& c : cases) {
    Ref<FakeChannel> channel = Ref<FakeChannel>::Adopt(FakeChannel::New());
    BufferedWriter* writer = BufferedWriter::Create(channel, 8);
    const Bytes bytes = Sequence(static_cast<std::size_t>(c.buffered + c.count));
    if (c.buffered > 0) writer->Write(bytes.data(), c.buffered);
    EXPECT_EQ(c.count, writer->Write(bytes.data() + c.buffered, c.count)) << c.name;
    EXPECT_EQ(c.calls, channel->Calls()) << c.name;
    EXPECT_EQ(c.pending, writer->Pending()) << c.name;
    writer->Flush();
    EXPECT_EQ(bytes, channel->Output()) << c.name;
  }
}

TEST_F(BufferedWriterTest, FlushPassesOnPendingBytesThenFlushesTheChannel) {
  BufferedWriter* writer = BufferedWriter::Create(channel_, 8);
  writer->Flush();
  EXPECT_EQ((Calls{FlushCall()}), channel_->Calls());

  channel_->ClearCalls();
  const Bytes bytes = Sequence(5);
  writer->Write(bytes.data(), 5);
  writer->Flush();
  EXPECT_EQ((Calls{WriteCall(5), FlushCall()}), channel_->Calls());
  EXPECT_EQ(bytes, channel_->Output());
  EXPECT_EQ(0, writer->Pending());
}

TEST_F(BufferedWriterTest, CloseSendsPendingBytesClosesOnceAndStopsWriting) {
  BufferedWriter* writer = BufferedWriter::Create(channel_, 8);
  const Bytes bytes = Sequence(3);
  writer->Write(bytes.data(), 3);

  writer->Close();
  writer->Close();
  EXPECT_TRUE(writer->IsClosed());
  EXPECT_EQ((Calls{WriteCall(3), FlushCall(), CloseCall()}), channel_->Calls());
  EXPECT_EQ(bytes, channel_->Output());

  for (auto body : {std::function<void()>([&] { writer->Write(bytes.data(), 1); }),
                    std::function<void()>([&] { writer->Flush(); })}) {
    Thrown thrown = Catch(body);
    EXPECT_TRUE(thrown.Is<base::OXIllegalState>()) << thrown.TypeName();
    EXPECT_EQ("Channel Closed", thrown.message);
  }
  EXPECT_EQ(3u, channel_->Calls().size());
}

TEST_F(BufferedWriterTest, ReleasingWithPendingBytesSendsNothing) {
  {
    base::AutoReleaseScope inner;
    BufferedWriter* writer = BufferedWriter::Create(channel_, 8);
    const Bytes bytes = Sequence(5);
    writer->Write(bytes.data(), 5);
    EXPECT_EQ(2, channel_->RefCount());
  }
  EXPECT_TRUE(channel_->Calls().empty());
  EXPECT_EQ(1, channel_->RefCount());
}

TEST_F(BufferedWriterTest, FailedChannelCallsLeaveTheWriterAsItWas) {
  BufferedWriter* writer = BufferedWriter::Create(channel_, 8);
  const Bytes bytes = Sequence(5);
  writer->Write(bytes.data(), 5);

  channel_->FailNext(ChannelCall::kWrite);
  EXPECT_TRUE(Catch([&] { writer->Flush(); }).Is<OXTimeOut>());
  EXPECT_EQ(5, writer->Pending());

  channel_->FailNext(ChannelCall::kClose);
  EXPECT_TRUE(Catch([&] { writer->Close(); }).Is<OXTimeOut>());
  EXPECT_FALSE(writer->IsClosed());
  EXPECT_EQ(0, writer->Pending());

  writer->Close();
  EXPECT_TRUE(writer->IsClosed());
  EXPECT_EQ(bytes, channel_->Output());
  const ChannelCall failedWrite{ChannelCall::kWrite, 5, -1};
  const ChannelCall failedClose{ChannelCall::kClose, 0, -1};
  EXPECT_EQ((Calls{failedWrite, WriteCall(5), FlushCall(), failedClose, FlushCall(), CloseCall()}),
            channel_->Calls());
}

TEST_F(BufferedWriterTest, BadArguments) {
  BufferedWriter* writer = BufferedWriter::Create(channel_, 8);
  uint8_t byte = 0;
  const FailureCase cases[] = {
      {"Write negative", [&] { writer->Write(&byte, -1); }, typeid(base::OXIllegalArgument),
       "length < 0"},
      {"Write null", [&] { writer->Write(nullptr, 4); }, typeid(base::OXNullPtr), ""},
      {"Read", [&] { writer->Read(&byte, 1); }, typeid(base::OXUnsupportedOperation),
       "Read() not supported"},
      {"Create null", [&] { BufferedWriter::Create(nullptr, 8); }, typeid(base::OXNullPtr), ""},
      {"Create negative", [&] { BufferedWriter::Create(channel_, -1); },
       typeid(base::OXIllegalArgument), "size < 0"},
  };
  ExpectFailures(cases);
  EXPECT_EQ(0, writer->Write(nullptr, 0));
  EXPECT_EQ(kInvalidHandle, writer->GetHandle());
  EXPECT_TRUE(channel_->Calls().empty());
}

TEST_F(BufferedWriterTest, CapacityZeroPassesEveryWriteStraightOn) {
  BufferedWriter* writer = BufferedWriter::Create(channel_, 0);
  const Bytes bytes = Sequence(3);
  writer->Write(bytes.data(), 2);
  writer->Write(bytes.data() + 2, 1);
  EXPECT_EQ((Calls{WriteCall(2), WriteCall(1)}), channel_->Calls());
  EXPECT_EQ(bytes, channel_->Output());
}

}  // namespace
}  // namespace oxcore::io
