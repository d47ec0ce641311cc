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
#include "oxcore/impl/literal_cache.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/serializer_internal.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"

namespace oxcore::io {

using serializer_detail::HeapBlock;
using serializer_detail::kLengthText;
using serializer_detail::kNestingText;
using serializer_detail::RoundUp;

namespace {

constexpr const char* kDeserializePlace = "oxcore::io::Serializer::InternalDeserialize";
constexpr const char* kBudgetText = "%s: record exceeds the budget of %u bytes";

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

double DoubleFromBits(uint64_t bits) noexcept {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The double (eight zero bytes: the shared zero), 64-bit integer or date (milliseconds) of type
// `id` whose payload is `payload`.
IOXType* NewEightByteValue(uint32_t id, uint64_t payload) {
  switch (id) {
    case kTypeDouble:
      return data::NewDouble(payload == 0 ? 0.0 : DoubleFromBits(payload));
    case kTypeInt64:
      return data::NewInt(static_cast<int64_t>(payload));
    default:
      return util::NewDate(static_cast<double>(static_cast<int64_t>(payload)) / 1000.0);
  }
}

}  // namespace

IOXType* Serializer::Deserialize() { return AutoRelease(InternalDeserialize()); }

IOXType* Serializer::InternalDeserialize() {
  if (metered_) {
    taken_ = 0;
    granted_ = 0;
    startBytes_ = base::HeapAllocationBytes();
    startCount_ = base::HeapAllocationCount();
    memoryRoom_ = grant_ != nullptr && kGrantStep < limit_ ? kGrantStep : limit_;
  }
  return ReadValue(0);
}

Serializer* Serializer::SetRecordBudget(uint32_t bytes) noexcept {
  budget_ = bytes;
  UpdateMetering();
  return this;
}

Serializer* Serializer::SetMemoryGrant(IOXMemoryGrant* grant) noexcept {
  grant_ = grant;
  UpdateMetering();
  return this;
}

void Serializer::UpdateMetering() noexcept {
  metered_ = budget_ != 0 || grant_ != nullptr;
  limit_ = budget_ != 0 ? budget_ : UINT64_MAX / 2;
}

uint64_t Serializer::DecodedMemory() const noexcept {
  if (!metered_) return 0;
  return (base::HeapAllocationBytes() - startBytes_) +
         kBlockOverhead * (base::HeapAllocationCount() - startCount_);
}

void Serializer::ThrowOverBudget() const {
  base::ThrowException(kBudgetText, kDeserializePlace, budget_);
}

// The memory decoding has allocated, and `coming` bytes that it is about to, against the budget
// and the grant: beyond the budget the value is refused; beyond what is granted more is asked
// for, at least a step at a time.
void Serializer::Meter(uint64_t coming) {
  const uint64_t memory = DecodedMemory() + coming;
  if (memory > limit_) ThrowOverBudget();
  if (memory <= memoryRoom_) return;
  uint64_t step = memory - memoryRoom_;
  if (step < kGrantStep) step = kGrantStep;
  grant_->Grant(step);
  granted_ += step;
  memoryRoom_ += step;
  if (memoryRoom_ > limit_) memoryRoom_ = limit_;
}

// Counts `bytes` more of the value being read against the budget, before they are read, and the
// memory taken so far.
void Serializer::Take(uint32_t bytes) {
  if (!metered_) return;
  if (bytes > limit_ - taken_) ThrowOverBudget();
  taken_ += bytes;
  Meter(0);
}

// A list or map of `count` elements needs at least `leastBytes` of the stream per element: one
// that cannot fit the budget is refused before any element is read.
void Serializer::TakeElements(int32_t count, uint32_t leastBytes) {
  if (!metered_ || count <= 0) return;
  if (static_cast<uint64_t>(count) > (limit_ - taken_) / leastBytes) ThrowOverBudget();
}

uint32_t Serializer::ReadWord() {
  Take(4);
  if (inReader_ != nullptr && inReader_->Available() >= 4) {
    const uint32_t word = LoadBigEndian32(inReader_->Buffered());
    inReader_->Consume(4);
    return word;
  }
  uint8_t bytes[4];
  reader_->ReadFully(bytes, 4);
  return LoadBigEndian32(bytes);
}

uint64_t Serializer::ReadDoubleWord() {
  Take(8);
  if (inReader_ != nullptr && inReader_->Available() >= 8) {
    const uint64_t word = LoadBigEndian64(inReader_->Buffered());
    inReader_->Consume(8);
    return word;
  }
  uint8_t bytes[8];
  reader_->ReadFully(bytes, 8);
  return LoadBigEndian64(bytes);
}

uint32_t Serializer::ReadLength() {
  const uint32_t length = ReadWord();
  if (length > kMaxLength) base::ThrowException(kLengthText, kDeserializePlace, length, kMaxLength);
  return length;
}

// The `padded` bytes of a payload when they are all buffered already, delivered in place; null
// otherwise (nothing delivered).
const uint8_t* Serializer::TakeBuffered(uint32_t padded) {
  if (inReader_ == nullptr || static_cast<uint32_t>(inReader_->Available()) < padded)
    return nullptr;
  const uint8_t* bytes = inReader_->Buffered();
  inReader_->Consume(static_cast<int32_t>(padded));
  return bytes;
}

// The reader's buffered bytes, [at, end): empty without the library's reader.
void Serializer::LookAtBuffer(const uint8_t*& at, const uint8_t*& end) const noexcept {
  const int32_t available = inReader_ != nullptr ? inReader_->Available() : 0;
  at = available > 0 ? inReader_->Buffered() : nullptr;
  end = available > 0 ? at + available : nullptr;
}

// Counts `bytes` of a value read in place against the budget and consumes them from the reader
// and from `at`; false (nothing counted or consumed) when they do not fit the budget, or the
// memory taken so far is beyond what the value may take without Meter (which the field-by-field
// read then asks).
bool Serializer::TakeInPlace(uint32_t bytes, const uint8_t*& at) {
  if (metered_) {
    if (bytes > limit_ - taken_ || DecodedMemory() > memoryRoom_) return false;
    taken_ += bytes;
  }
  inReader_->Consume(static_cast<int32_t>(bytes));
  at += bytes;
  return true;
}

IOXType* Serializer::ReadValue(int32_t depth) {
  const uint8_t* at;
  const uint8_t* end;
  LookAtBuffer(at, end);
  return ReadElement(depth, at, end);
}

// `depth` is the number of lists and maps around the value being read; [at, end) are the
// reader's buffered bytes, kept by the loops of lists and maps in registers (a load of the
// reader's position just stored would hold up every element) and looked at afresh after anything
// that reads through the reader. A value whose id and first word (and a text's bytes) are
// buffered is read in place with one test of what is buffered and of the budget; any other value,
// and every value that is refused, is read field by field from the same place, which raises what
// is wrong with it.
inline IOXType* Serializer::ReadElement(int32_t depth, const uint8_t*& at, const uint8_t*& end) {
  const std::ptrdiff_t available = end - at;
  if (available >= 8) {
    const uint8_t* bytes = at;
    const uint32_t id = LoadBigEndian32(bytes);
    const uint32_t word = LoadBigEndian32(bytes + 4);
    // Texts and 32-bit integers first, by plain comparisons: the common ids go ahead without
    // waiting for a jump table.
    if (id == kTypeString) {
      const uint32_t padded = RoundUp(word, 4);
      if (word <= kMaxLength && padded <= static_cast<uint64_t>(available - 8) &&
          TakeInPlace(8 + padded, at)) {
        return data::UTF16String::FromUTF8(bytes + 8, static_cast<int32_t>(word));
      }
    } else if (id == kTypeInt32) {
      if (TakeInPlace(8, at)) return data::NewInt(static_cast<int32_t>(word));
    } else {
      IOXType* value = nullptr;
      switch (id) {
        case kTypeBool:
          if (TakeInPlace(8, at)) return data::Bool::Instance(word != 0);
          break;
        case kTypeList:
          if (depth < kMaxNesting && TakeInPlace(8, at))
            value = ReadList(depth, static_cast<int32_t>(word));
          break;
        case kTypeMap:
          if (depth < kMaxNesting && TakeInPlace(8, at))
            value = ReadMap(depth, static_cast<int32_t>(word));
          break;
        case kTypeDouble:
        case kTypeInt64:
        case kTypeDate:
          if (available >= 12 && TakeInPlace(12, at))
            return NewEightByteValue(id, LoadBigEndian64(bytes + 4));
          break;
        default:
          break;
      }
      if (value != nullptr) {
        LookAtBuffer(at, end);
        return value;
      }
    }
  }
  IOXType* value = ReadValueByFields(depth);
  LookAtBuffer(at, end);
  return value;
}

IOXType* Serializer::ReadValueByFields(int32_t depth) {
  const uint32_t id = ReadWord();
  switch (id) {
    case kTypeNull:
      return data::Nil::Instance();
    case kTypeInt32:
      return data::NewInt(static_cast<int32_t>(ReadWord()));
    case kTypeBool:
      return data::Bool::Instance(ReadWord() != 0);
    case kTypeDouble:
    case kTypeInt64:
    case kTypeDate:
      return NewEightByteValue(id, ReadDoubleWord());
    case kTypeString:
      return ReadString();
    case kTypeData:
      return ReadData();
    case kTypeList:
    case kTypeMap: {
      if (depth >= kMaxNesting) base::ThrowException(kNestingText, kDeserializePlace, kMaxNesting);
      const auto count = static_cast<int32_t>(ReadWord());
      return id == kTypeList ? ReadList(depth, count) : ReadMap(depth, count);
    }
    default:
      base::ThrowException("%s: Unknown type id: %d", kDeserializePlace, static_cast<int32_t>(id));
  }
}

// A text already buffered is decoded from the reader's buffer straight into the new string;
// otherwise its bytes are gathered first (on the stack up to kStackBufferBytes).
IOXType* Serializer::ReadString() {
  const uint32_t length = ReadLength();
  const uint32_t padded = RoundUp(length, 4);
  Take(padded);
  if (const uint8_t* bytes = TakeBuffered(padded))
    return data::UTF16String::FromUTF8(bytes, static_cast<int32_t>(length));
  return ReadStringGathered(length, padded);
}

// Kept out of line so that the stack buffer is not part of every frame of a nested value.
[[gnu::noinline]] IOXType* Serializer::ReadStringGathered(uint32_t length, uint32_t padded) {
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
  // The bytes have arrived (their blocks are counted); the text they make, at most two bytes of
  // UTF-16 per byte, is counted before it is made.
  if (metered_) Meter(2ull * length);
  return data::UTF16String::FromUTF8(bytes, static_cast<int32_t>(length));
}

// The payload is read straight into the block that becomes the Data (which needs no zeroing:
// every byte of it, the pad included, is read); the pad stays behind the Data's length. A payload
// beyond kTrustedLength grows in place, its pages taken as its bytes arrive: never copied.
IOXType* Serializer::ReadData() {
  const uint32_t length = ReadLength();
  const uint32_t padded = RoundUp(length, 4);
  Take(padded);
  const uint32_t first = padded <= kTrustedLength ? padded : kTrustedLength;
  data::DataBuffer buffer =
      padded <= kTrustedLength
          ? data::DataBuffer(static_cast<int32_t>(first), false)
          : data::DataBuffer(static_cast<int32_t>(first),
                             data::DataBuffer::GrowInPlace{static_cast<int32_t>(padded)});
  if (const uint8_t* bytes = TakeBuffered(padded)) {
    std::memcpy(buffer.Area(), bytes, padded);
  } else {
    ReadGrowing(reader_, padded, first, buffer.Area(), [&buffer](uint32_t capacity) {
      return buffer.Grow(static_cast<int32_t>(capacity));
    });
  }
  return buffer.Finish(static_cast<int32_t>(length));
}

// The list's array is sized once from the count (up to kMaxReservedCount; a longer one, unless a
// list around it has done so, has address space for the whole count and grows in place as
// elements arrive) and each element goes in with the reference it was read with.
IOXType* Serializer::ReadList(int32_t depth, int32_t count) {
  TakeElements(count, 4);
  const int32_t reserved = count < kMaxReservedCount ? count : kMaxReservedCount;
  Ref<data::MutableList> list = Ref<data::MutableList>::Adopt(data::NewMutableList(reserved));
  // Cleared on every way out of the list that set it.
  struct InPlaceMark {
    bool* mark;
    ~InPlaceMark() {
      if (mark != nullptr) *mark = false;
    }
  } inPlace{nullptr};
  if (count > reserved && !listInPlace_) {
    list->ReserveInPlace(reserved, count);
    listInPlace_ = true;
    inPlace.mark = &listInPlace_;
  } else {
    list->Reserve(reserved);
  }
  const uint8_t* at;
  const uint8_t* end;
  LookAtBuffer(at, end);
  for (int32_t i = 0; i < count; ++i) list->AddAdopted(ReadElement(depth + 1, at, end));
  return list.Detach();
}

// A key that repeats keeps its first value; the later value is read and dropped. The entries are
// sized once from the count (up to kMaxReservedCount), and keys and values go in with the
// references they were read with.
IOXType* Serializer::ReadMap(int32_t depth, int32_t count) {
  TakeElements(count, 8);
  const int32_t reserved = count < kMaxReservedCount ? count : kMaxReservedCount;
  Ref<data::MutableMap> map = Ref<data::MutableMap>::Adopt(data::NewMutableMap(reserved));
  map->ReserveEntries(reserved);
  const uint8_t* at;
  const uint8_t* end;
  LookAtBuffer(at, end);
  for (int32_t i = 0; i < count; ++i) {
    IOXType* key = ReadElement(depth + 1, at, end);
    IOXType* value;
    try {
      value = ReadElement(depth + 1, at, end);
    } catch (...) {
      Release(key);
      throw;
    }
    map->AdoptIfAbsent(key, value);
  }
  return map.Detach();
}

}  // namespace oxcore::io
