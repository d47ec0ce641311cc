// The record framer: where a value ends in a growing buffer, at every point of arrival, and its
// agreement with the decoder on every prefix of valid and of damaged records.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/record_framer.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::io {
namespace {

using iotest::Bytes;
using iotest::Concat;
using iotest::FakeChannel;
using iotest::Hex;
using iotest::Word;

constexpr int32_t kSentinel = 0x5EA1;

Bytes Encode(const IOXType* value) {
  base::AutoReleaseScope pool;
  Ref<FakeChannel> out = Ref<FakeChannel>::Adopt(FakeChannel::New());
  Serializer* serializer = Serializer::Create(BufferedReader::Create(out.get(), 64),
                                              BufferedWriter::Create(out.get(), 8192));
  serializer->Serialize(value)->Flush();
  return out->Output();
}

// What the decoder makes of `bytes` followed by a sentinel value, with `budget`.
enum class Decoded { kValue, kEndOfFile, kRaised };
struct Outcome {
  Decoded how;
  bool sentinelFollows = false;  // kValue: the next value read is the sentinel
};

Outcome Decode(const Bytes& bytes, uint32_t budget, bool withSentinel) {
  base::AutoReleaseScope pool;
  Ref<FakeChannel> in = Ref<FakeChannel>::Adopt(FakeChannel::New());
  in->AddInput(bytes);
  if (withSentinel) in->AddInput(Concat({Word(kTypeInt32), Word(kSentinel)}));
  Serializer* serializer = Serializer::Create(BufferedReader::Create(in.get(), 8192),
                                              BufferedWriter::Create(in.get(), 64));
  serializer->SetRecordBudget(budget);
  try {
    serializer->Deserialize();
  } catch (const OXEndOfFile&) {
    return {Decoded::kEndOfFile};
  } catch (const base::IOXException&) {
    return {Decoded::kRaised};
  }
  if (!withSentinel) return {Decoded::kValue};
  serializer->SetRecordBudget(0);
  data::IOXNumber* next = nullptr;
  try {
    next = Cast<data::IOXNumber>(serializer->Deserialize());
  } catch (const base::IOXException&) {
  }
  return {Decoded::kValue, next != nullptr && next->Int64Value() == kSentinel};
}

Bytes Nested(int32_t levels) {
  Bytes bytes;
  for (int32_t i = 0; i < levels; ++i) bytes = Concat({bytes, Word(kTypeList), Word(1)});
  return Concat({bytes, Word(kTypeNull)});
}

Bytes Prefix(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<Bytes> ValidRecords() {
  base::AutoReleaseScope pool;
  data::IOXString* big = data::NewString(kAutoRelease, std::u16string(70000, u'x').c_str());
  const uint8_t blob[5] = {1, 2, 3, 4, 5};
  IOXType* scalars[] = {data::Nil::Instance(),
                        data::NewInt(kAutoRelease, int32_t{-7}),
                        data::NewInt(kAutoRelease, int64_t{1} << 40),
                        data::NewDouble(kAutoRelease, 2.5),
                        data::Bool::Instance(true),
                        util::NewDate(kAutoRelease, 1798711200.0),
                        data::Literal(""),
                        data::Literal("abcd"),
                        data::Literal("abcde"),
                        data::NewString(kAutoRelease, u"\u00e9t\u00e9"),
                        data::NewData(kAutoRelease, blob, 5),
                        data::NewData(kAutoRelease, blob, 0)};
  std::vector<Bytes> records;
  for (IOXType* value : scalars) records.push_back(Encode(value));
  data::List* list = data::NewList(kAutoRelease, 12, scalars);
  data::Map* map = data::NewMap(kAutoRelease, data::Literal("list"), list, data::Literal("empty"),
                                data::NewList(kAutoRelease, 0, nullptr), data::Literal("map"),
                                data::NewMap(kAutoRelease, nullptr), nullptr);
  IOXType* request[] = {data::Literal("Copy"), map};
  records.push_back(Encode(data::NewList(kAutoRelease, 2, request)));
  records.push_back(Encode(big));
  records.push_back(Nested(Serializer::kMaxNesting));
  return records;
}

std::string Name(RecordFramer::Status status) {
  switch (status) {
    case RecordFramer::kNeedMore:
      return "need more";
    case RecordFramer::kComplete:
      return "complete";
    case RecordFramer::kInvalid:
      return "invalid";
    case RecordFramer::kOverBudget:
      return "over budget";
  }
  return "?";
}

// Every prefix of a valid record needs more (and says how much at least), the whole record is
// complete at its size whatever follows it, and scanning byte by byte agrees with one scan.
TEST(RecordFramerTest, FindsTheEndOfEveryValueAtEveryPointOfArrival) {
  for (const Bytes& record : ValidRecords()) {
    SCOPED_TRACE(Hex(Bytes(record.begin(), record.begin() + std::min<size_t>(record.size(), 48))));
    const Bytes followed = Concat({record, Word(kTypeInt32), Word(1)});
    RecordFramer trickled;
    for (size_t size = 0; size < record.size(); ++size) {
      ASSERT_EQ(RecordFramer::kNeedMore, trickled.Scan(followed.data(), size)) << size;
      ASSERT_GE(trickled.Needed(), 1u);
      ASSERT_LE(size + trickled.Needed(), record.size()) << size;
      RecordFramer once;
      ASSERT_EQ(RecordFramer::kNeedMore, once.Scan(record.data(), size)) << size;
    }
    EXPECT_EQ(RecordFramer::kComplete, trickled.Scan(followed.data(), followed.size()));
    EXPECT_EQ(record.size(), trickled.RecordSize());
    RecordFramer once;
    EXPECT_EQ(RecordFramer::kComplete, once.Scan(followed.data(), followed.size()));
    EXPECT_EQ(record.size(), once.RecordSize());
    EXPECT_EQ(trickled.DecodedBytes(), once.DecodedBytes());
    // Exactly at its size, the budget holds it; one byte less refuses it.
    RecordFramer tight;
    tight.Reset(static_cast<uint32_t>(record.size()));
    EXPECT_EQ(RecordFramer::kComplete, tight.Scan(record.data(), record.size()));
    tight.Reset(static_cast<uint32_t>(record.size() - 1));
    EXPECT_EQ(RecordFramer::kOverBudget, tight.Scan(record.data(), record.size()));
  }
}

// Faults are found as soon as the bytes that show them have arrived, before the rest comes: a
// peer cannot make the server wait for a record it would refuse anyway.
TEST(RecordFramerTest, RefusesFaultsAsSoonAsTheirBytesArrive) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t budget;
    RecordFramer::Status status;
  };
  const Case cases[] = {
      {"type id 10", Word(10), 0, RecordFramer::kInvalid},
      {"type id FFFFFFFF", Word(0xFFFFFFFFu), 0, RecordFramer::kInvalid},
      {"negative list count", Concat({Word(kTypeList), Word(0xFFFFFFFFu)}), 0,
       RecordFramer::kInvalid},
      {"negative map count inside a list",
       Concat({Word(kTypeList), Word(2), Word(kTypeNull), Word(kTypeMap), Word(0x80000000u)}), 0,
       RecordFramer::kInvalid},
      {"text beyond the length limit",
       Concat({Word(kTypeString), Word(Serializer::kMaxLength + 1)}), 0, RecordFramer::kInvalid},
      {"data beyond the length limit", Concat({Word(kTypeData), Word(0xFFFFFFFFu)}), 0,
       RecordFramer::kInvalid},
      {"one level too deep", Nested(Serializer::kMaxNesting + 1), 0, RecordFramer::kInvalid},
      {"one level too deep, only its id sent",
       Prefix(Nested(Serializer::kMaxNesting + 1), 8 * Serializer::kMaxNesting + 4), 0,
       RecordFramer::kInvalid},
      {"text beyond the budget, only its head sent", Concat({Word(kTypeString), Word(1000)}), 100,
       RecordFramer::kOverBudget},
      {"list whose count cannot fit the budget", Concat({Word(kTypeList), Word(24)}), 100,
       RecordFramer::kOverBudget},
      {"map whose count cannot fit the budget", Concat({Word(kTypeMap), Word(12)}), 100,
       RecordFramer::kOverBudget},
      {"the id itself beyond the budget", Concat({Word(kTypeList), Word(1), Word(kTypeNull)}), 10,
       RecordFramer::kOverBudget},
      {"a list that just fits",
       Concat({Word(kTypeList), Word(2), Word(kTypeNull), Word(kTypeNull)}), 16,
       RecordFramer::kComplete},
  };
  for (const Case& c : cases) {
    RecordFramer framer;
    framer.Reset(c.budget);
    EXPECT_EQ(Name(c.status), Name(framer.Scan(c.bytes.data(), c.bytes.size()))) << c.what;
    EXPECT_EQ(Name(c.status), Name(framer.Scan(nullptr, 0))) << c.what << ": the result stays";
    // (Without a budget for the complete one: the decoder's budget also counts memory.)
    const bool complete = c.status == RecordFramer::kComplete;
    const Outcome decoded = Decode(c.bytes, complete ? 0 : c.budget, false);
    EXPECT_EQ(complete ? Decoded::kValue : Decoded::kRaised, decoded.how)
        << c.what << ": the decoder disagrees";
  }
}

// Damaged and cut records: whatever the framer says, the decoder does the same with those bytes
// (complete: it reads exactly the record; refused: it raises; need more: it runs out of bytes).
TEST(RecordFramerTest, AgreesWithTheDecoderOnDamagedRecords) {
  std::mt19937 random(20270103);
  const std::vector<Bytes> records = ValidRecords();
  int32_t seen[4] = {0, 0, 0, 0};
  for (int32_t round = 0; round < 4000; ++round) {
    Bytes bytes = records[random() % records.size()];
    if (bytes.size() > 4096) continue;  // the long text and deep nesting: covered above
    const int32_t damage = 1 + static_cast<int32_t>(random() % 3);
    for (int32_t i = 0; i < damage; ++i) {
      const size_t at = random() % bytes.size();
      // Small words, to hit ids, counts and lengths that mean something.
      bytes[at] = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 12);
    }
    if (random() % 2 == 0) bytes.resize(random() % (bytes.size() + 1));
    const uint32_t budget = random() % 3 == 0 ? static_cast<uint32_t>(random() % 200) : 0;
    RecordFramer framer;
    framer.Reset(budget);
    const RecordFramer::Status status = framer.Scan(bytes.data(), bytes.size());
    ++seen[status];
    SCOPED_TRACE(std::string(Name(status)) + ", budget " + std::to_string(budget) + ": " +
                 Hex(bytes));
    if (status == RecordFramer::kComplete) {
      const Bytes record(bytes.begin(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(framer.RecordSize()));
      const Outcome decoded = Decode(record, 0, true);
      // A damaged text may not be UTF-8; everything else decodes.
      if (decoded.how != Decoded::kRaised) {
        ASSERT_EQ(Decoded::kValue, decoded.how);
        ASSERT_TRUE(decoded.sentinelFollows);
      }
    } else if (status == RecordFramer::kNeedMore) {
      // The decoder's budget also counts memory: with one, it may refuse before the end.
      const Decoded how = Decode(bytes, budget, false).how;
      if (budget == 0 || how != Decoded::kRaised) {
        ASSERT_EQ(Decoded::kEndOfFile, how);
      }
    } else {
      ASSERT_EQ(Decoded::kRaised, Decode(bytes, budget, false).how);
    }
  }
  for (int32_t status = 0; status < 4; ++status)
    EXPECT_GT(seen[status], 50) << Name(static_cast<RecordFramer::Status>(status));
}

}  // namespace
}  // namespace oxcore::io
