// Records decoded from memory and encoded into memory: the same values, bytes and failures as the
// serializer on a stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/record_codec.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::ncomm::detail {
namespace {

using iotest::Bytes;
using iotest::Catch;
using iotest::FakeChannel;
using iotest::Thrown;

// What the serializer raises for `bytes` read from a stream with `budget`.
Thrown FromStream(const Bytes& bytes, uint32_t budget) {
  base::AutoReleaseScope pool;
  Ref<FakeChannel> in = Ref<FakeChannel>::Adopt(FakeChannel::New());
  in->AddInput(bytes);
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(in.get(), 8192),
                                                      io::BufferedWriter::Create(in.get(), 64));
  serializer->SetRecordBudget(budget);
  return Catch([&] { serializer->Deserialize(); });
}

TEST(RecordCodecTest, DecodesAndEncodesAsTheSerializerDoes) {
  base::AutoReleaseScope pool;
  std::u16string long_text(20000, u'z');
  IOXType* elements[] = {
      data::Literal("Copy"),
      data::NewMap(kAutoRelease, data::Literal("n"), data::NewInt(kAutoRelease, int32_t{42}),
                   data::Literal("t"), data::NewString(kAutoRelease, long_text.c_str()), nullptr)};
  data::List* value = data::NewList(kAutoRelease, 2, elements);
  std::vector<uint8_t> bytes = {9, 9};  // appended after what is there
  EncodeRecord(value, bytes);
  const Bytes record(bytes.begin() + 2, bytes.end());
  EXPECT_TRUE(value->Equals(DecodeRecord(record.data(), record.size(), 0)));
  EXPECT_TRUE(value->Equals(DecodeRecord(record.data(), record.size(), 1u << 20)));

  struct Case {
    const char* what;
    size_t size;
    uint32_t budget;
  };
  const Case cases[] = {{"over its budget", record.size(), 1000},
                        {"cut short", record.size() - 3, 0},
                        {"only the head", 8, 0}};
  for (const Case& c : cases) {
    const Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(c.size));
    const Thrown expected = FromStream(cut, c.budget);
    const Thrown got = Catch([&] { DecodeRecord(cut.data(), cut.size(), c.budget); });
    ASSERT_NE(nullptr, got.type) << c.what;
    EXPECT_EQ(expected.TypeName(), got.TypeName()) << c.what;
    EXPECT_EQ(expected.message, got.message) << c.what;
  }
  // A value the serializer refuses leaves what was there.
  std::vector<uint8_t> kept = {1, 2, 3};
  const Thrown refused = Catch([&] { EncodeRecord(nullptr, kept); });
  EXPECT_TRUE(refused.Is<base::OXNullPtr>());
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), kept);
}

}  // namespace
}  // namespace oxcore::ncomm::detail
