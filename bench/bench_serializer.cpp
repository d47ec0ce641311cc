// The serializer's speed rows: the representative value (support.h) written and read, data values
// from 1 KiB to 16 MiB, and a list of a million short strings. Writing goes through the 8192-byte
// writer of a connection into a channel that copies what it is given (as a pipe does); reading
// through the 8192-byte reader from a channel that replays the value's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "bench/loop.h"
#include "bench/support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"

namespace {

using namespace oxcore;

constexpr int32_t kBufferSize = 8192;

Ref<io::Serializer> MakeSerializer(io::IOXChannel* in, io::IOXChannel* out) {
  base::AutoReleaseScope pool;
  return Ref<io::Serializer>(io::Serializer::Create(io::BufferedReader::Create(in, kBufferSize),
                                                    io::BufferedWriter::Create(out, kBufferSize)));
}

void SetKiB(oxbench::Loop& loop, std::size_t bytes) {
  loop.SetBytesPerOp(static_cast<double>(bytes));
  loop.SetItemsPerOp(static_cast<double>(bytes) / 1024.0, "KiB");
}

// Writes `value` (owned, taken over) and flushes, once per operation.
void Encode(oxbench::Loop& loop, IOXType* value) {
  Ref<IOXType> held = Ref<IOXType>::Adopt(value);
  const std::vector<uint8_t> expected = oxbench::SerializedBytes(value);
  Ref<oxbench::CopyChannel> sink =
      Ref<oxbench::CopyChannel>::Adopt(oxbench::CopyChannel::New(expected.size() + kBufferSize));
  Ref<oxbench::NullChannel> none = Ref<oxbench::NullChannel>::Adopt(oxbench::NullChannel::New());
  Ref<io::Serializer> serializer = MakeSerializer(none.get(), sink.get());
  io::Serializer* s = serializer.get();
  loop.SetNote(std::to_string(expected.size()) + " bytes");
  loop.Run([s, value] {
    base::AutoReleaseScope pool;
    s->Serialize(value)->Flush();
  });
}

// Reads the value whose bytes `value` (owned, taken over) serializes to, once per operation,
// checking the first one read.
void Decode(oxbench::Loop& loop, IOXType* value, double allocationGoal) {
  Ref<IOXType> held = Ref<IOXType>::Adopt(value);
  const std::vector<uint8_t> bytes = oxbench::SerializedBytes(value);
  Ref<oxbench::ReplayChannel> source =
      Ref<oxbench::ReplayChannel>::Adopt(oxbench::ReplayChannel::New(bytes));
  Ref<oxbench::NullChannel> none = Ref<oxbench::NullChannel>::Adopt(oxbench::NullChannel::New());
  Ref<io::Serializer> serializer = MakeSerializer(source.get(), none.get());
  io::Serializer* s = serializer.get();
  {
    Ref<IOXType> first = Ref<IOXType>::Adopt(s->InternalDeserialize());
    if (!value->Equals(first.get())) {
      loop.Fail("the value did not read back equal");
      return;
    }
  }
  if (allocationGoal > 0) loop.ExpectAllocsPerOp(allocationGoal);
  loop.SetNote(std::to_string(bytes.size()) + " bytes");
  loop.Run([s] {
    IOXType* back = s->InternalDeserialize();
    oxbench::DoNotOptimize(back);
    Release(back);
  });
}

IOXType* NewPatternData(std::size_t size) {
  const std::vector<uint8_t> bytes = oxbench::PatternBytes(size);
  return data::NewData(bytes.data(), static_cast<int32_t>(bytes.size()));
}

constexpr int32_t kShortStrings = 1000000;

// The representative value decodes into library blocks for: the map, 20 keys, the 17 values that
// are not shared (the booleans are), the list and its array, its 25 strings and 25 numbers. The
// map's table comes from the standard allocator (new/op).
constexpr double kRepresentativeBlocks = 1 + 20 + 17 + 1 + 1 + 25 + 25;

OXBENCH(EncodeRepresentative, "Serializer/encode representative value", 100000) {
  Encode(loop, oxbench::NewRepresentativeValue());
}
OXBENCH(DecodeRepresentative, "Serializer/decode representative value", 50000) {
  Decode(loop, oxbench::NewRepresentativeValue(), 0);
  loop.SetNote(loop.Result().note + ", goal " + std::to_string(int(kRepresentativeBlocks)) +
               " blocks");
}

// A data value of `size` bytes, shown per KiB beside memcpy of the same bytes.
void EncodeData(oxbench::Loop& loop, std::size_t size) {
  Encode(loop, NewPatternData(size));
  SetKiB(loop, size);
}
void DecodeData(oxbench::Loop& loop, std::size_t size) {
  // Up to the trusted length a payload is one block; beyond, the block grows as bytes arrive.
  Decode(loop, NewPatternData(size), size <= io::Serializer::kTrustedLength ? 1 : 0);
  SetKiB(loop, size);
}

OXBENCH(EncodeData1K, "Serializer/encode data 1 KiB", 2000000) { EncodeData(loop, 1024); }
OXBENCH(EncodeData64K, "Serializer/encode data 64 KiB", 50000) { EncodeData(loop, 64 * 1024); }
OXBENCH(EncodeData1M, "Serializer/encode data 1 MiB", 2000) { EncodeData(loop, 1024 * 1024); }
OXBENCH(EncodeData16M, "Serializer/encode data 16 MiB", 100) { EncodeData(loop, 16 * 1024 * 1024); }
OXBENCH(DecodeData1K, "Serializer/decode data 1 KiB", 1000000) { DecodeData(loop, 1024); }
OXBENCH(DecodeData64K, "Serializer/decode data 64 KiB", 50000) { DecodeData(loop, 64 * 1024); }
OXBENCH(DecodeData1M, "Serializer/decode data 1 MiB", 2000) { DecodeData(loop, 1024 * 1024); }
OXBENCH(DecodeData16M, "Serializer/decode data 16 MiB", 100) { DecodeData(loop, 16 * 1024 * 1024); }

OXBENCH(EncodeShortStrings, "Serializer/encode list of 1M short strings", 20) {
  Encode(loop, oxbench::NewShortStrings(kShortStrings));
  loop.SetItemsPerOp(kShortStrings, "strings");
}
OXBENCH(DecodeShortStrings, "Serializer/decode list of 1M short strings", 10) {
  Decode(loop, oxbench::NewShortStrings(kShortStrings), 0);
  loop.SetItemsPerOp(kShortStrings, "strings");
}

}  // namespace
