#include "oxcore/io/serializer.h"

#include <cstddef>
#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"

namespace oxcore::io {

namespace {

constexpr const char* kSerializePlace = "oxcore::io::Serializer::Serialize";
constexpr const char* kDeserializePlace = "oxcore::io::Serializer::InternalDeserialize";
constexpr const char* kNestingText = "%s: nesting deeper than %d levels";
constexpr const char* kLengthText = "%s: length %u exceeds the limit of %u bytes";
constexpr const char* kBudgetText = "%s: record exceeds the budget of %u bytes";
constexpr uint8_t kReplacement = '?';
constexpr uint8_t kZeros[4] = {0, 0, 0, 0};

constexpr uint32_t RoundUp(uint32_t value, uint32_t step) noexcept {
  return (value + step - 1) / step * step;
}

// A C-heap block, freed on every way out. Allocate zero-fills; Resize keeps the bytes and leaves
// the added ones as they come.
class HeapBlock {
 public:
  HeapBlock() noexcept = default;
  ~HeapBlock() { base::FreeMemory(block_); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  uint8_t* Allocate(std::size_t size) {
    block_ = base::AllocateOrThrow(size);
    return static_cast<uint8_t*>(block_);
  }
  uint8_t* Resize(std::size_t size) {
    block_ = base::ReallocateOrThrow(block_, size);
    return static_cast<uint8_t*>(block_);
  }

 private:
  void* block_ = nullptr;
};

// Reads `size` bytes into `bytes`, a block of `capacity` bytes (at least kTrustedLength, or all
// of `size`) that `grow(capacity)` enlarges and returns anew: doubled, up to `size`, only once
// every byte before has arrived. A stream that ends early has cost at most twice what it sent.
// Returns where the bytes are now.
template <class Grow>
uint8_t* ReadGrowing(IOXBufferedReader* reader, uint32_t size, uint32_t capacity, uint8_t* bytes,
                     Grow&& grow) {
  uint32_t done = 0;
  for (;;) {
    const uint32_t step = (capacity < size ? capacity : size) - done;
    reader->ReadFully(bytes + done, static_cast<int32_t>(step));
    done += step;
    if (done == size) return bytes;
    capacity = capacity > size / 2 ? size : capacity * 2;
    bytes = grow(capacity);
  }
}

void WriteHeader(IOXBufferedWriter* writer, uint32_t id, uint32_t word) {
  uint8_t bytes[8];
  StoreBigEndian32(bytes, id);
  StoreBigEndian32(bytes + 4, word);
  writer->Write(bytes, 8);
}

void WriteHeader64(IOXBufferedWriter* writer, uint32_t id, uint64_t value) {
  uint8_t bytes[12];
  StoreBigEndian32(bytes, id);
  StoreBigEndian64(bytes + 4, value);
  writer->Write(bytes, 12);
}

// The binary64 pattern of `value`, with a zero of either sign as all zero bits.
uint64_t DoubleBits(double value) noexcept {
  if (value == 0.0) return 0;
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(value), "double must be IEEE 754 binary64");
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

double DoubleFromBits(uint64_t bits) noexcept {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The UTF-8 byte count of a whole string, '?' standing for what cannot be encoded.
int32_t EncodedLength(const data::IOXString* string, const util::IOXEncoding* encoding) {
  int32_t total = 0;
  string->Encode(0, string->Length(), encoding, kReplacement, nullptr, 0, &total);
  return total;
}

// A string of more code units than the limit has bytes; its byte count is not even measured (it
// may not fit in 32 bits). UTF-8 needs at most 3 bytes per UTF-16 unit, so shorter strings are
// only measured when they might exceed the limit.
void CheckTextLength(const data::IOXString* string, const util::IOXEncoding* encoding) {
  const uint32_t units = static_cast<uint32_t>(string->Length());
  if (units <= Serializer::kMaxLength / 3) return;
  const uint32_t bytes =
      units > Serializer::kMaxLength ? units : static_cast<uint32_t>(EncodedLength(string, encoding));
  if (bytes > Serializer::kMaxLength)
    base::ThrowIllegalArgument(kLengthText, kSerializePlace, bytes, Serializer::kMaxLength);
}

void CheckDataLength(const data::IOXData* data) {
  const uint32_t length = static_cast<uint32_t>(data->Length());
  if (length > Serializer::kMaxLength)
    base::ThrowIllegalArgument(kLengthText, kSerializePlace, length, Serializer::kMaxLength);
}

[[noreturn]] void ThrowUnknownType(const IOXType* value) {
  base::ThrowIllegalArgument("OXSerialize unknown Type: %@", const_cast<IOXType*>(value));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

Serializer::Serializer(IOXBufferedReader* reader, IOXBufferedWriter* writer) noexcept
    : reader_(Retain(reader)), writer_(Retain(writer)), encoding_(Retain(util::UTF8::Instance())) {}

Serializer::~Serializer() {
  Release(encoding_);
  Release(writer_);
  Release(reader_);
}

Serializer* Serializer::Create(IOXBufferedReader* reader, IOXBufferedWriter* writer) {
  if (reader == nullptr || writer == nullptr) base::ThrowNullPtr();
  return AutoRelease(new Serializer(reader, writer));
}

void Serializer::Flush() { writer_->Flush(); }

// ---------------------------------------------------------------------------------------------
// Writing

IOXSerializer* Serializer::Serialize(const IOXType* value) {
  if (value == nullptr) base::ThrowNullPtr();
  // A list or map is checked whole before its first byte is written: a value refused halfway
  // would leave a truncated record in the stream, and the peer would misread all that follows.
  if (dynamic_cast<const data::IOXList*>(value) != nullptr ||
      dynamic_cast<const data::IOXMap*>(value) != nullptr) {
    Check(value, 0);
  }
  WriteValue(value);
  return this;
}

// `depth` is the number of lists and maps around `value`.
void Serializer::Check(const IOXType* value, int32_t depth) const {
  if (value == nullptr) base::ThrowNullPtr();
  if (const auto* string = dynamic_cast<const data::IOXString*>(value)) {
    CheckTextLength(string, encoding_);
  } else if (const auto* bytes = dynamic_cast<const data::IOXData*>(value)) {
    CheckDataLength(bytes);
  } else if (dynamic_cast<const data::IOXNumber*>(value) != nullptr ||
             dynamic_cast<const data::IOXBool*>(value) != nullptr ||
             dynamic_cast<const util::IOXDate*>(value) != nullptr) {
    // always serializable
  } else if (const auto* list = dynamic_cast<const data::IOXList*>(value)) {
    if (depth >= kMaxNesting) base::ThrowIllegalArgument(kNestingText, kSerializePlace, kMaxNesting);
    const int32_t count = list->Count();
    for (int32_t i = 0; i < count; ++i) Check(list->Get(static_cast<uint32_t>(i)), depth + 1);
  } else if (const auto* map = dynamic_cast<const data::IOXMap*>(value)) {
    if (depth >= kMaxNesting) base::ThrowIllegalArgument(kNestingText, kSerializePlace, kMaxNesting);
    const int32_t count = map->Count();
    data::MapIterator* entries = map->Iterator();
    data::IOXMap::Pair pair{};
    for (int32_t i = 0; i < count; ++i) {
      entries->Next(pair);
      Check(pair.key, depth + 1);
      Check(pair.value, depth + 1);
    }
  } else if (dynamic_cast<const data::IOXNull*>(value) == nullptr) {
    ThrowUnknownType(value);
  }
}

void Serializer::WriteValue(const IOXType* value) {
  if (value == nullptr) base::ThrowNullPtr();
  if (const auto* string = dynamic_cast<const data::IOXString*>(value)) {
    WriteString(string);
  } else if (const auto* bytes = dynamic_cast<const data::IOXData*>(value)) {
    WriteData(bytes);
  } else if (const auto* number = dynamic_cast<const data::IOXNumber*>(value)) {
    if (number->IsDouble()) {
      WriteHeader64(writer_, kTypeDouble, DoubleBits(number->DoubleValue()));
    } else if (number->Is64Bit()) {
      WriteHeader64(writer_, kTypeInt64, static_cast<uint64_t>(number->Int64Value()));
    } else {
      WriteHeader(writer_, kTypeInt32, static_cast<uint32_t>(number->IntValue()));
    }
  } else if (const auto* boolean = dynamic_cast<const data::IOXBool*>(value)) {
    WriteHeader(writer_, kTypeBool, boolean->BoolValue() ? 1u : 0u);
  } else if (const auto* date = dynamic_cast<const util::IOXDate*>(value)) {
    WriteHeader64(writer_, kTypeDate, static_cast<uint64_t>(date->Milliseconds()));
  } else if (const auto* list = dynamic_cast<const data::IOXList*>(value)) {
    WriteList(list);
  } else if (const auto* map = dynamic_cast<const data::IOXMap*>(value)) {
    WriteMap(map);
  } else if (dynamic_cast<const data::IOXNull*>(value) != nullptr) {
    uint8_t id[4];
    StoreBigEndian32(id, kTypeNull);
    writer_->Write(id, 4);
  } else {
    ThrowUnknownType(value);
  }
}

// Kept out of line so that the stack buffer is not part of every frame of a nested value.
[[gnu::noinline]] void Serializer::WriteString(const data::IOXString* string) {
  const int32_t units = string->Length();
  uint8_t stackBuffer[kStackBufferBytes];
  uint8_t* bytes = stackBuffer;
  HeapBlock heap;
  int32_t length = 0;
  // Try the stack buffer first; measure only when the text does not fit.
  const int32_t consumed =
      string->Encode(0, units, encoding_, kReplacement, stackBuffer, kStackBufferBytes, &length);
  if (consumed != units) {
    CheckTextLength(string, encoding_);
    const int32_t total = EncodedLength(string, encoding_);
    const uint32_t padded = RoundUp(static_cast<uint32_t>(total), 4);
    int32_t capacity = kStackBufferBytes;
    if (padded > static_cast<uint32_t>(kStackBufferBytes)) {
      const uint32_t size = RoundUp(padded, kStackBufferBytes);
      bytes = heap.Allocate(size);
      capacity = static_cast<int32_t>(size);
    }
    if (string->Encode(0, units, encoding_, kReplacement, bytes, capacity, &length) != units ||
        length != total) {
      base::ThrowIllegalState("%s: string changed while being encoded", kSerializePlace);
    }
  }
  WriteHeader(writer_, kTypeString, static_cast<uint32_t>(length));
  if (length > 0) writer_->Write(bytes, length);
  WritePadding(static_cast<uint32_t>(length));
}

void Serializer::WriteData(const data::IOXData* data) {
  CheckDataLength(data);
  const int32_t length = data->Length();
  WriteHeader(writer_, kTypeData, static_cast<uint32_t>(length));
  if (length > 0) writer_->Write(data->Bytes(), length);
  WritePadding(static_cast<uint32_t>(length));
}

void Serializer::WriteList(const data::IOXList* list) {
  const int32_t count = list->Count();
  WriteHeader(writer_, kTypeList, static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count; ++i) WriteValue(list->Get(static_cast<uint32_t>(i)));
}

// Exactly Count pairs in the iterator's order (the order is part of the wire format); an iterator
// that ends early raises rather than leaving the stream short of pairs.
void Serializer::WriteMap(const data::IOXMap* map) {
  const int32_t count = map->Count();
  WriteHeader(writer_, kTypeMap, static_cast<uint32_t>(count));
  data::MapIterator* entries = map->Iterator();
  data::IOXMap::Pair pair{};
  for (int32_t i = 0; i < count; ++i) {
    entries->Next(pair);
    WriteValue(pair.key);
    WriteValue(pair.value);
  }
}

void Serializer::WritePadding(uint32_t length) {
  const uint32_t pad = RoundUp(length, 4) - length;
  if (pad > 0) writer_->Write(kZeros, static_cast<int32_t>(pad));
}

// ---------------------------------------------------------------------------------------------
// Reading

IOXType* Serializer::Deserialize() { return AutoRelease(InternalDeserialize()); }

IOXType* Serializer::InternalDeserialize() {
  taken_ = 0;
  return ReadValue(0);
}

Serializer* Serializer::SetRecordBudget(uint32_t bytes) noexcept {
  budget_ = bytes;
  return this;
}

// Counts `bytes` more of the value being read against the budget, before they are read.
void Serializer::Take(uint32_t bytes) {
  if (budget_ == 0) return;
  if (bytes > budget_ - taken_) base::ThrowException(kBudgetText, kDeserializePlace, budget_);
  taken_ += bytes;
}

// A list or map of `count` elements needs at least `leastBytes` of the stream per element: one
// that cannot fit the budget is refused before any element is read.
void Serializer::TakeElements(int32_t count, uint32_t leastBytes) {
  if (budget_ == 0 || count <= 0) return;
  if (static_cast<uint32_t>(count) > (budget_ - taken_) / leastBytes)
    base::ThrowException(kBudgetText, kDeserializePlace, budget_);
}

uint32_t Serializer::ReadWord() {
  Take(4);
  uint8_t bytes[4];
  reader_->ReadFully(bytes, 4);
  return LoadBigEndian32(bytes);
}

uint64_t Serializer::ReadDoubleWord() {
  Take(8);
  uint8_t bytes[8];
  reader_->ReadFully(bytes, 8);
  return LoadBigEndian64(bytes);
}

uint32_t Serializer::ReadLength() {
  const uint32_t length = ReadWord();
  if (length > kMaxLength) base::ThrowException(kLengthText, kDeserializePlace, length, kMaxLength);
  return length;
}

// `depth` is the number of lists and maps around the value being read.
IOXType* Serializer::ReadValue(int32_t depth) {
  const uint32_t id = ReadWord();
  switch (id) {
    case kTypeNull:
      return data::Nil::Instance();
    case kTypeInt32:
      return data::NewInt(static_cast<int32_t>(ReadWord()));
    case kTypeBool:
      return data::Bool::Instance(ReadWord() != 0);
    case kTypeDouble: {
      const uint64_t bits = ReadDoubleWord();
      return data::NewDouble(bits == 0 ? 0.0 : DoubleFromBits(bits));
    }
    case kTypeString:
      return ReadString();
    case kTypeData:
      return ReadData();
    case kTypeList:
    case kTypeMap:
      if (depth >= kMaxNesting) base::ThrowException(kNestingText, kDeserializePlace, kMaxNesting);
      return id == kTypeList ? ReadList(depth) : ReadMap(depth);
    case kTypeInt64:
      return data::NewInt(static_cast<int64_t>(ReadDoubleWord()));
    case kTypeDate: {
      const auto milliseconds = static_cast<int64_t>(ReadDoubleWord());
      return util::NewDate(static_cast<double>(milliseconds) / 1000.0);
    }
    default:
      base::ThrowException("%s: Unknown type id: %d", kDeserializePlace, static_cast<int32_t>(id));
  }
}

// Kept out of line so that the stack buffer is not part of every frame of a nested value.
[[gnu::noinline]] IOXType* Serializer::ReadString() {
  const uint32_t length = ReadLength();
  const uint32_t padded = RoundUp(length, 4);
  Take(padded);
  uint8_t stackBuffer[kStackBufferBytes];
  uint8_t* bytes = stackBuffer;
  HeapBlock heap;
  if (padded <= static_cast<uint32_t>(kStackBufferBytes)) {
    reader_->ReadFully(bytes, static_cast<int32_t>(padded));
  } else if (padded <= kTrustedLength) {
    bytes = heap.Allocate(RoundUp(padded, kStackBufferBytes));
    reader_->ReadFully(bytes, static_cast<int32_t>(padded));
  } else {
    bytes = ReadGrowing(reader_, padded, kTrustedLength, heap.Resize(kTrustedLength),
                        [&heap](uint32_t capacity) { return heap.Resize(capacity); });
  }
  return data::StringFromBytes(bytes, static_cast<int32_t>(length), encoding_);
}

// The payload is read straight into the block that becomes the Data; the pad stays behind the
// Data's length.
IOXType* Serializer::ReadData() {
  const uint32_t length = ReadLength();
  const uint32_t padded = RoundUp(length, 4);
  Take(padded);
  const uint32_t first = padded <= kTrustedLength ? padded : kTrustedLength;
  data::DataBuffer buffer(static_cast<int32_t>(first));
  ReadGrowing(reader_, padded, first, buffer.Area(), [&buffer](uint32_t capacity) {
    return buffer.Grow(static_cast<int32_t>(capacity));
  });
  return buffer.Finish(static_cast<int32_t>(length));
}

IOXType* Serializer::ReadList(int32_t depth) {
  const auto count = static_cast<int32_t>(ReadWord());
  TakeElements(count, 4);
  Ref<data::MutableList> list = Ref<data::MutableList>::Adopt(
      data::NewMutableList(count < kMaxReservedCount ? count : kMaxReservedCount));
  for (int32_t i = 0; i < count; ++i) {
    Ref<IOXType> element = Ref<IOXType>::Adopt(ReadValue(depth + 1));
    IOXType* values[1] = {element.get()};
    list->AddValues(1, values);
  }
  return list.Detach();
}

// A key that repeats keeps its first value; the later value is read and dropped.
IOXType* Serializer::ReadMap(int32_t depth) {
  const auto count = static_cast<int32_t>(ReadWord());
  TakeElements(count, 8);
  Ref<data::MutableMap> map = Ref<data::MutableMap>::Adopt(
      data::NewMutableMap(count < kMaxReservedCount ? count : kMaxReservedCount));
  for (int32_t i = 0; i < count; ++i) {
    Ref<IOXType> key = Ref<IOXType>::Adopt(ReadValue(depth + 1));
    Ref<IOXType> value = Ref<IOXType>::Adopt(ReadValue(depth + 1));
    map->PutIfAbsent(key.get(), value.get());
  }
  return map.Detach();
}

}  // namespace oxcore::io
