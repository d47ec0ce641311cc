// The framer's decoded size against what decoding really takes from the C heap (glibc's count of
// allocated bytes; not under a sanitizer, whose heap glibc does not see).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/record_framer.h"
#include "oxcore/io/serializer.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/sanitizers.h"

namespace oxcore::io {
namespace {

using iotest::Bytes;
using iotest::Concat;
using iotest::FakeChannel;
using iotest::Word;

int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

// The records that cost the most memory per byte: tiny distinct keys, small integers, texts.
Bytes Record(const std::string& kind, uint32_t count) {
  Bytes bytes = Concat({Word(kind == "map" ? kTypeMap : kTypeList), Word(count)});
  bytes.reserve(bytes.size() + count * 16);
  for (uint32_t i = 0; i < count; ++i) {
    Bytes element;
    if (kind == "map") {
      element = Concat({Word(kTypeInt32), Word(i), Word(kTypeNull)});
    } else if (kind == "ints") {
      element = Concat({Word(kTypeInt32), Word(1000000 + i)});
    } else {
      element = Concat({Word(kTypeString), Word(3), Word(0x61626300u)});
    }
    bytes.insert(bytes.end(), element.begin(), element.end());
  }
  return bytes;
}

TEST(RecordFramerHeapTest, DecodedBytesBoundWhatDecodingAllocates) {
  if (sanitizers::kAddress || sanitizers::kThread)
    GTEST_SKIP() << "the sanitizer's heap is not glibc's";
  const char* kinds[] = {"map", "ints", "texts"};
  for (const char* kind : kinds) {
    const Bytes bytes = Record(kind, 200000);
    RecordFramer framer;
    ASSERT_EQ(RecordFramer::kComplete, framer.Scan(bytes.data(), bytes.size())) << kind;
    base::AutoReleaseScope pool;
    Ref<FakeChannel> in = Ref<FakeChannel>::Adopt(FakeChannel::New());
    in->AddInput(bytes);
    Serializer* serializer = Serializer::Create(BufferedReader::Create(in.get(), 8192),
                                                BufferedWriter::Create(in.get(), 64));
    const int64_t before = HeapInUse();
    Ref<IOXType> value(serializer->Deserialize());
    const int64_t taken = HeapInUse() - before;
    EXPECT_LE(taken, static_cast<int64_t>(framer.DecodedBytes())) << kind;
    // An honest bound: not far above the truth.
    EXPECT_GE(taken * 3, static_cast<int64_t>(framer.DecodedBytes())) << kind;
  }
}

}  // namespace
}  // namespace oxcore::io
