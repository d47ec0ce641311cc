// msgpack-c/C++ beside the serializer (built when its headers are found): the same values
// (support.h), converted once into msgpack's own object tree, packed into a reused buffer and
// unpacked from their packed bytes. Unpacking copies texts and binary data into msgpack's zone,
// as the serializer copies them into new objects. A date is msgpack's timestamp extension.
#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/loop.h"
#include "bench/support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/value_kind.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"

namespace {

using namespace oxcore;

// The msgpack object of a library value; texts and bytes are copied into `zone`.
msgpack::object ToMsgpack(const IOXType* value, msgpack::zone& zone) {
  // The kinds are tested one after another, and lists and maps call this function again for their
  // elements. All parts land in the same zone, so the returned object is valid only as long as the
  // zone lives.
  const base::ValueKind kind = value->Kind();
  if (base::IsString(kind)) {
    const char* text = static_cast<const data::IOXString*>(value)->UTF8String();
    return msgpack::object(std::string(text), zone);
  }
  if (base::IsData(kind)) {
    const auto* bytes = static_cast<const data::IOXData*>(value);
    msgpack::type::raw_ref raw(reinterpret_cast<const char*>(bytes->Bytes()),
                               static_cast<uint32_t>(bytes->Length()));
    // msgpack-c turns a std::vector<char> into its binary type, whereas a std::string would become
    // text.
    std::vector<char> copy(raw.ptr, raw.ptr + raw.size);
    return msgpack::object(copy, zone);
  }
  if (base::IsNumber(kind)) {
    const auto* number = static_cast<const data::IOXNumber*>(value);
    if (number->IsDouble()) return msgpack::object(number->DoubleValue());
    return msgpack::object(number->Int64Value());
  }
  if (kind == base::ValueKind::kBool) {
    return msgpack::object(static_cast<const data::IOXBool*>(value)->BoolValue());
  }
  if (kind == base::ValueKind::kDate) {
    const int64_t ms = static_cast<const util::IOXDate*>(value)->Milliseconds();
    // timestamp 64: nanoseconds in the top 30 bits, seconds in the low 34.
    const uint64_t seconds = static_cast<uint64_t>(ms / 1000);
    // For 1500 ms, seconds is 1 and this is 500000000. The largest remainder, 999 ms, gives
    // 999000000, which still fits in 30 bits.
    const uint64_t nanoseconds = static_cast<uint64_t>(ms % 1000) * 1000000u;
    const uint64_t packed = (nanoseconds << 34) | seconds;
    char bytes[8];
    // Writes the most significant byte first, as msgpack requires: i = 0 shifts by 56 and i = 7 by
    // 0.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(packed >> (56 - 8 * i));
    return msgpack::object(msgpack::type::ext(-1, bytes, 8), zone);
  }
  if (base::IsList(kind)) {
    const auto* list = static_cast<const data::IOXList*>(value);
    const auto count = static_cast<uint32_t>(list->Count());
    msgpack::object result;
    result.type = msgpack::type::ARRAY;
    result.via.array.size = count;
    // The element array comes from the zone and is freed with it, never on its own.
    result.via.array.ptr =
        static_cast<msgpack::object*>(zone.allocate_align(sizeof(msgpack::object) * count));
    for (uint32_t i = 0; i < count; ++i) result.via.array.ptr[i] = ToMsgpack(list->Get(i), zone);
    return result;
  }
  if (base::IsMap(kind)) {
    // The iterator below is used without a Release, so this scope bounds the lifetime of
    // autoreleased objects. A nested map opens a scope of its own.
    base::AutoReleaseScope pool;
    const auto* map = static_cast<const data::IOXMap*>(value);
    const auto count = static_cast<uint32_t>(map->Count());
    msgpack::object result;
    result.type = msgpack::type::MAP;
    result.via.map.size = count;
    result.via.map.ptr =
        static_cast<msgpack::object_kv*>(zone.allocate_align(sizeof(msgpack::object_kv) * count));
    data::MapIterator* entries = map->Iterator();
    data::IOXMap::Pair pair{};
    // Count alone ends the loop and the result of Next is not looked at, so the map must not
    // change during the walk.
    for (uint32_t i = 0; i < count; ++i) {
      entries->Next(pair);
      result.via.map.ptr[i].key = ToMsgpack(pair.key, zone);
      result.via.map.ptr[i].val = ToMsgpack(pair.value, zone);
    }
    return result;
  }
  return msgpack::object();  // nil
}

// One value in both msgpack forms.
struct Sample {
  // Owns the memory that object points into, so the two have to stay together for as long as
  // object is used.
  msgpack::zone zone;
  msgpack::object object;
  msgpack::sbuffer packed;
};

// Takes over the caller's reference to value and gives it up on return, so the caller must not use
// value afterwards. What remains is the copy in the zone and its packed bytes. Packing appends, so
// sample has to be new. held is declared after pool and is therefore released first.
void Fill(Sample& sample, IOXType* value) {
  base::AutoReleaseScope pool;
  Ref<IOXType> held = Ref<IOXType>::Adopt(value);
  sample.object = ToMsgpack(value, sample.zone);
  msgpack::pack(sample.packed, sample.object);
}

void Pack(oxbench::Loop& loop, IOXType* value) {
  Sample sample;
  Fill(sample, value);
  // The size is known from Fill, so with 64 bytes to spare the buffer need not grow during the
  // run.
  msgpack::sbuffer out(sample.packed.size() + 64);
  const msgpack::object* object = &sample.object;
  loop.SetNote(std::to_string(sample.packed.size()) + " bytes");
  loop.Run([&out, object] {
    // Resets the length but keeps the memory. Without it each operation would append another copy
    // of the value.
    out.clear();
    msgpack::pack(out, *object);
    oxbench::DoNotOptimize(out.data());
  });
}

void Unpack(oxbench::Loop& loop, IOXType* value) {
  Sample sample;
  Fill(sample, value);
  // Stays valid through the run because sample outlives it and packed is not written again.
  const char* bytes = sample.packed.data();
  const std::size_t size = sample.packed.size();
  loop.SetNote(std::to_string(size) + " bytes");
  loop.Run([bytes, size] {
    // Each call builds the object tree in a new zone, which the handle frees at the end of the
    // lambda, so allocation and cleanup are both timed.
    msgpack::object_handle handle = msgpack::unpack(bytes, size);
    oxbench::DoNotOptimize(handle.get());
  });
}

OXBENCH(PackRepresentative, "msgpack/pack representative value", 200000) {
  Pack(loop, oxbench::NewRepresentativeValue());
}
OXBENCH(UnpackRepresentative, "msgpack/unpack representative value", 200000) {
  Unpack(loop, oxbench::NewRepresentativeValue());
}

constexpr int32_t kShortStrings = 1000000;

OXBENCH(PackShortStrings, "msgpack/pack list of 1M short strings", 20) {
  Pack(loop, oxbench::NewShortStrings(kShortStrings));
  // Set here, after the run, because Pack does not know how many strings the value holds.
  loop.SetItemsPerOp(kShortStrings, "strings");
}
OXBENCH(UnpackShortStrings, "msgpack/unpack list of 1M short strings", 10) {
  Unpack(loop, oxbench::NewShortStrings(kShortStrings));
  loop.SetItemsPerOp(kShortStrings, "strings");
}

}  // namespace
