// The serializer over buffered channels in memory: the client's handshake map and the
// "QuitServer" request, written and read back as on a connection (8192-byte buffers).
#include "bench/loop.h"
#include "bench/support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"

namespace {

using namespace oxcore;

constexpr int32_t kBufferSize = 8192;

// The request record of a call without parameters: [call name, {}].
IOXType* NewQuitServerRequest() {
  Ref<data::MutableMap> params = Ref<data::MutableMap>::Adopt(data::NewMutableMap(0));
  IOXType* elements[] = {data::Literal("QuitServer"), params.get()};
  return data::NewList(2, elements);
}

IOXType* NewHandshakeMap() {
  base::AutoReleaseScope pool;
  return Retain(ncomm::MakeHandshakeMap());
}

// A serializer whose writer and reader both go over `channel`.
Ref<io::Serializer> MakeSerializer(io::IOXChannel* channel) {
  base::AutoReleaseScope pool;
  io::BufferedReader* reader = io::BufferedReader::Create(channel, kBufferSize);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel, kBufferSize);
  return Ref<io::Serializer>(io::Serializer::Create(reader, writer));
}

// Write, flush and read back one value per operation; `expectedBytes` 0 takes any size.
void RoundTrip(oxbench::Loop& loop, IOXType* value, int32_t expectedBytes) {
  Ref<IOXType> held = Ref<IOXType>::Adopt(value);
  Ref<oxbench::MemoryChannel> channel =
      Ref<oxbench::MemoryChannel>::Adopt(oxbench::MemoryChannel::New());
  Ref<io::Serializer> serializer = MakeSerializer(channel.get());
  int32_t size = 0;
  {
    base::AutoReleaseScope pool;
    serializer->Serialize(value)->Flush();
    size = channel->Pending();
    IOXType* back = serializer->Deserialize();
    if (channel->Pending() != 0 || !value->Equals(back)) {
      loop.Fail("the value did not read back equal");
      return;
    }
  }
  if (expectedBytes != 0 && size != expectedBytes) {
    loop.Fail("serialized size " + std::to_string(size) + ", expected " +
              std::to_string(expectedBytes));
    return;
  }
  loop.SetBytesPerOp(size);
  loop.SetNote(std::to_string(size) + " bytes");
  io::Serializer* s = serializer.get();
  loop.Run([s, value] {
    base::AutoReleaseScope pool;
    s->Serialize(value)->Flush();
    IOXType* back = s->InternalDeserialize();
    oxbench::DoNotOptimize(back);
    Release(back);
  });
}

// Write and flush only, into a channel that drops the bytes.
void WriteOnly(oxbench::Loop& loop, IOXType* value) {
  Ref<IOXType> held = Ref<IOXType>::Adopt(value);
  Ref<oxbench::NullChannel> channel = Ref<oxbench::NullChannel>::Adopt(oxbench::NullChannel::New());
  Ref<io::Serializer> serializer = MakeSerializer(channel.get());
  io::Serializer* s = serializer.get();
  loop.Run([s, value] {
    base::AutoReleaseScope pool;
    s->Serialize(value)->Flush();
  });
  const uint64_t iterations = loop.Result().iterations;
  if (iterations > 0) {
    const double size =
        static_cast<double>(channel->BytesWritten()) / static_cast<double>(iterations);
    loop.SetBytesPerOp(size);
  }
}

OXBENCH(RoundTripRequest, "Serializer/write+read QuitServer request", 25000) {
  RoundTrip(loop, NewQuitServerRequest(), 36);
}

OXBENCH(RoundTripHandshake, "Serializer/write+read handshake map", 15000) {
  RoundTrip(loop, NewHandshakeMap(), 0);
}

OXBENCH(WriteRequest, "Serializer/write QuitServer request", 30000) {
  WriteOnly(loop, NewQuitServerRequest());
}

OXBENCH(WriteHandshake, "Serializer/write handshake map", 25000) {
  WriteOnly(loop, NewHandshakeMap());
}

}  // namespace
