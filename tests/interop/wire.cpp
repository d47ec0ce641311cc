#include "tests/interop/wire.h"

#include <cstring>
#include <limits>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::wire {

namespace {

double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

IOXType* Text(const char16_t* units) { return data::NewString(kAutoRelease, units); }

IOXType* Numbered(const char* format, int32_t n) { return data::Format(kAutoRelease, format, n); }

IOXType* Numbers() {
  data::MutableList* list = data::NewMutableList(kAutoRelease, 0);
  const int64_t kInts[] = {0,
                           1,
                           -1,
                           9,
                           10,
                           std::numeric_limits<int32_t>::max(),
                           std::numeric_limits<int32_t>::min(),
                           int64_t{1} << 31,
                           -(int64_t{1} << 31) - 1,
                           int64_t{1} << 32,
                           std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::min()};
  for (int64_t value : kInts) list->Add(data::NewInt(kAutoRelease, value));
  const uint64_t kUints[] = {7, 3000000000u, uint64_t{1} << 32,
                             std::numeric_limits<uint64_t>::max()};
  for (uint64_t value : kUints) list->Add(data::NewUint(kAutoRelease, value));
  const uint64_t kDoubles[] = {
      0x3FE0000000000000u,  // 0.5
      0xC002000000000000u,  // -2.25
      0x4008000000000000u,  // 3.0, integral
      0x7E37E43C8800759Cu,  // 1e300
      0x0000000000000001u,  // the smallest subnormal
      0x7FF0000000000000u,  // infinity
      0xFFF0000000000000u,  // -infinity
      0x7FF8000000012345u,  // a NaN with a payload
      0x8000000000000000u,  // -0.0
  };
  for (uint64_t bits : kDoubles) list->Add(data::NewDouble(kAutoRelease, FromBits(bits)));
  return list;
}

IOXType* Texts() {
  data::MutableList* list = data::NewMutableList(kAutoRelease, 0);
  list->Add(Text(u""));
  list->Add(Text(u"QuitServer"));
  list->Add(Text(u"gr\u00FC\u00DFe \u65E5\u672C \U0001F600 \uFFFD"));
  std::u16string units;
  for (int32_t i = 0; i < 700; ++i) units += static_cast<char16_t>(0x20 + (i * 37) % 0x7F0);
  list->Add(data::NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size())));
  return list;
}

IOXType* Blobs() {
  data::MutableList* list = data::NewMutableList(kAutoRelease, 0);
  uint8_t bytes[300];
  for (int32_t i = 0; i < 300; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int32_t length : {0, 1, 2, 3, 4, 5, 300})
    list->Add(data::NewData(kAutoRelease, bytes, length));
  for (double seconds : {0.0, 1500000000.25, -86400.5})
    list->Add(util::NewDate(kAutoRelease, seconds));
  return list;
}

// 40 keys of three kinds, so that the order of the entries shows in the bytes.
IOXType* BigMap() {
  data::MutableMap* map = data::NewMutableMap(kAutoRelease, 0);
  for (int32_t i = 0; i < 20; ++i) map->Put(Numbered("key-%d", i), data::NewInt(kAutoRelease, i));
  for (int32_t i = 0; i < 10; ++i)
    map->Put(data::NewInt(kAutoRelease, int64_t{i} * 1000003), Numbered("value-%d", i));
  for (int32_t i = 0; i < 10; ++i)
    map->Put(data::NewDouble(kAutoRelease, i + 0.5), data::Bool::Instance(i % 2 == 0));
  return map;
}

IOXType* Nested(int32_t depth) {
  IOXType* inner = data::Nil::Instance();
  for (int32_t level = 0; level < depth; ++level) {
    IOXType* pair[] = {Numbered("level-%d", level), inner};
    inner = level % 2 == 0
                ? static_cast<IOXType*>(data::NewList(kAutoRelease, 2, pair))
                : static_cast<IOXType*>(data::NewMap(kAutoRelease, pair[0], pair[1], nullptr));
  }
  return inner;
}

}  // namespace

IOXType* Values() {
  IOXType* values[] = {
      data::Nil::Instance(),
      data::Bool::Instance(true),
      data::Bool::Instance(false),
      Numbers(),
      Texts(),
      Blobs(),
      data::NewMutableList(kAutoRelease, 0),
      data::NewMutableMap(kAutoRelease, 0),
      BigMap(),
      Nested(12),
  };
  return data::NewList(kAutoRelease, static_cast<int32_t>(sizeof values / sizeof values[0]),
                       values);
}

Bytes Encode(const IOXType* value) {
  base::AutoReleaseScope pool;
  Ref<iotest::FakeChannel> channel = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  io::BufferedReader* reader = io::BufferedReader::Create(channel.get(), 16);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel.get(), 4096);
  io::Serializer::Create(reader, writer)->Serialize(value)->Flush();
  return channel->Output();
}

IOXType* Decode(const Bytes& bytes) {
  Ref<iotest::FakeChannel> channel = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  channel->AddInput(bytes);
  io::BufferedReader* reader = io::BufferedReader::Create(channel.get(), 4096);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel.get(), 16);
  IOXType* value = io::Serializer::Create(reader, writer)->Deserialize();
  if (reader->Available() != 0 || channel->RemainingInput() != 0)
    base::ThrowIllegalArgument("bytes left after the value");
  return value;
}

void WriteFrame(io::IOXChannel* channel, const Bytes& payload) {
  const Bytes length = iotest::Word(static_cast<uint32_t>(payload.size()));
  channel->Write(length.data(), static_cast<int32_t>(length.size()));
  if (!payload.empty()) channel->Write(payload.data(), static_cast<int32_t>(payload.size()));
}

Bytes ReadFrame(io::IOXBufferedReader* reader) {
  uint8_t word[4];
  reader->ReadFully(word, 4);
  const uint32_t length = io::LoadBigEndian32(word);
  if (length > kMaxFrame) base::ThrowIllegalArgument("frame of %u bytes", length);
  Bytes payload(length);
  if (length > 0) reader->ReadFully(payload.data(), static_cast<int32_t>(length));
  return payload;
}

}  // namespace oxcore::wire
