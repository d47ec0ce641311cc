#include "oxcore/data/data.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::data {

namespace {

// Describe shows at most this many bytes: the first 16 and the last 8.
constexpr int32_t kShownBytes = 24;
// Hash looks at this many leading bytes.
constexpr int32_t kHashedBytes = 16;

void AppendHex(IOXStringAppender& out, const uint8_t* bytes, int32_t count) {
  static const char kDigits[] = "0123456789abcdef";
  char text[2 * kShownBytes];
  int32_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    text[used++] = kDigits[bytes[i] >> 4];
    text[used++] = kDigits[bytes[i] & 0x0F];
  }
  out.AppendASCII(text, used);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IOXData: the behaviour shared by both classes

bool IOXData::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr || !base::IsData(other->Kind())) return false;
  const auto* data = static_cast<const IOXData*>(other);
  const int32_t length = Length();
  if (data->Length() != length) return false;
  return length == 0 || std::memcmp(Bytes(), data->Bytes(), static_cast<std::size_t>(length)) == 0;
}

uint32_t IOXData::Hash() const {
  const uint8_t* bytes = Bytes();
  const int32_t count = Length() < kHashedBytes ? Length() : kHashedBytes;
  uint32_t h = 0;
  for (int32_t i = 0; i < count; ++i) {
    h = (h << 4) + bytes[i];
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

void IOXData::Describe(IOXStringAppender& out) const {
  IOXType::Describe(out);
  const int32_t length = Length();
  const uint8_t* bytes = Bytes();
  out.AppendFormat(" { length = %u, bytes = 0x", static_cast<unsigned>(length));
  if (length < kShownBytes) {
    AppendHex(out, bytes, length);
  } else {
    AppendHex(out, bytes, 8);
    AppendHex(out, bytes + 8, 8);
    out.AppendASCII(" ... ", 5);
    AppendHex(out, bytes + length - 8, 8);
  }
  out.AppendASCII("}", 1);
}

IOXType* IOXData::Copy() const { return Retain(const_cast<IOXData*>(this)); }

// ---------------------------------------------------------------------------------------------
// Data

const uint8_t* Data::Bytes() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(Data); }

namespace {

// The word just in front of a Data: for a C-heap block, which starts kDataPrefixBytes before the
// Data, the size it was allocated (or last reallocated) for, by which it is freed; kMapped for a
// large block, whose record lies kLargeFront bytes before the Data.
using Origin = uintptr_t;
constexpr Origin kMapped = 1;
constexpr std::size_t kPrefix = kDataPrefixBytes;
constexpr std::size_t kLargeFront = 32 + kPrefix;
static_assert(sizeof(base::LargeBlock) <= kLargeFront - kPrefix, "the record must fit in front");
static_assert(sizeof(Origin) <= kPrefix && kPrefix % alignof(Data) == 0, "the prefix holds a word");

Origin* OriginOf(void* data) noexcept {
  return reinterpret_cast<Origin*>(static_cast<uint8_t*>(data) - sizeof(Origin));
}
base::LargeBlock* RecordOf(void* data) noexcept {
  return reinterpret_cast<base::LargeBlock*>(static_cast<uint8_t*>(data) - kLargeFront);
}
// Where the Data lies in a C-heap block of `size` bytes, and the block of a Data.
void* InHeapBlock(void* block, std::size_t size) noexcept {
  void* data = static_cast<uint8_t*>(block) + kPrefix;
  *OriginOf(data) = static_cast<Origin>(size);
  return data;
}
void* HeapBlockOf(void* data) noexcept { return static_cast<uint8_t*>(data) - kPrefix; }

}  // namespace

void Data::operator delete(void* memory) noexcept {
  if (*OriginOf(memory) == kMapped) {
    base::FreeLargeBlock(*RecordOf(memory));
    base::CountHeapFree();  // as the C-heap block it stands for
  } else {
    base::FreeMemory(HeapBlockOf(memory), *OriginOf(memory));
  }
}

DataBuffer::DataBuffer(int32_t capacity, bool zeroed) : capacity_(capacity), block_(nullptr) {
  if (capacity < 0) base::ThrowIllegalArgument("capacity < 0");
  const std::size_t size = kPrefix + sizeof(Data) + static_cast<std::size_t>(capacity);
  block_ = InHeapBlock(
      zeroed ? base::AllocateOrThrow(size) : base::AllocateUninitializedOrThrow(size), size);
}

DataBuffer::DataBuffer(int32_t capacity, GrowInPlace up) : capacity_(capacity), block_(nullptr) {
  if (capacity < 0) base::ThrowIllegalArgument("capacity < 0");
  if (up.limit < capacity) base::ThrowIllegalArgument("limit < %d", capacity);
  const std::size_t size = kPrefix + sizeof(Data) + static_cast<std::size_t>(capacity);
  if (up.limit > kInPlaceFrom &&
      base::ReserveLargeBlock(kLargeFront + sizeof(Data) + static_cast<std::size_t>(up.limit),
                              kLargeFront + sizeof(Data) + static_cast<std::size_t>(capacity),
                              large_)) {
    block_ = static_cast<uint8_t*>(large_.base) + kLargeFront;
    *OriginOf(block_) = kMapped;
    base::CountHeapAllocation(size);  // counted as the C-heap block it stands for
    return;
  }
  block_ = InHeapBlock(base::AllocateUninitializedOrThrow(size), size);
}

DataBuffer::~DataBuffer() {
  if (block_ == nullptr) return;
  if (large_.base != nullptr) {
    base::FreeLargeBlock(large_);
    base::CountHeapFree();
  } else {
    base::FreeMemory(HeapBlockOf(block_), *OriginOf(block_));
  }
}

uint8_t* DataBuffer::Area() noexcept {
  return block_ == nullptr ? nullptr : static_cast<uint8_t*>(block_) + sizeof(Data);
}

uint8_t* DataBuffer::Grow(int32_t capacity) {
  if (capacity < capacity_) base::ThrowIllegalArgument("capacity < %d", capacity_);
  if (block_ == nullptr) base::ThrowIllegalState("DataBuffer already finished");
  const std::size_t size = kPrefix + sizeof(Data) + static_cast<std::size_t>(capacity);
  if (large_.base != nullptr) {
    if (!base::CommitLargeBlock(large_,
                                kLargeFront + sizeof(Data) + static_cast<std::size_t>(capacity)))
      base::ThrowOutOfMemory();
    base::CountHeapAllocation(size);
  } else {
    block_ = InHeapBlock(base::ReallocateOrThrow(HeapBlockOf(block_), size), size);
  }
  capacity_ = capacity;
  return Area();
}

Data* DataBuffer::Finish(int32_t length) {
  const uint32_t limit = static_cast<uint32_t>(capacity_) + 1u;
  if (static_cast<uint32_t>(length) >= limit)
    base::ThrowIndexOutOfBounds(length, 0, static_cast<int32_t>(limit));
  if (block_ == nullptr) base::ThrowIllegalState("DataBuffer already finished");
  // The block was allocated for a Data of this size: construct in place, count 1, no copy.
  if (large_.base != nullptr) *RecordOf(block_) = large_;
  Data* data = new (block_) Data(length);
  block_ = nullptr;
  return data;
}

Data* NewData(const void* bytes, int32_t length) {
  if (length != 0 && (length < 0 || bytes == nullptr)) base::ThrowBadBuffer(length);
  DataBuffer buffer(length, false);  // every byte is copied in
  if (length > 0) std::memcpy(buffer.Area(), bytes, static_cast<std::size_t>(length));
  return buffer.Finish(length);
}

Data* NewData(AutoReleaseTag, const void* bytes, int32_t length) {
  return AutoRelease(NewData(bytes, length));
}

// ---------------------------------------------------------------------------------------------
// DataWrapper

// The pointer is kept even for length 0: an allocator may hand out a real block for a zero-size
// request, and it must still go back to that allocator.
DataWrapper::DataWrapper(void* bytes, int32_t length, base::IOXAllocator* allocator) noexcept
    : allocator_(Retain(allocator)), length_(length), bytes_(static_cast<uint8_t*>(bytes)) {}

DataWrapper::~DataWrapper() {
  base::NoThrow("oxcore::data::DataWrapper::~DataWrapper", [this] {
    allocator_->Free(bytes_);
    Release(allocator_);
  });
}

DataWrapper* NewDataWrapper(void* bytes, int32_t length, base::IOXAllocator* allocator) {
  if (length != 0 && (length < 0 || bytes == nullptr)) base::ThrowBadBuffer(length);
  if (allocator == nullptr) base::ThrowNullPtr();
  // Should the wrapper itself not fit in memory, the block stays with the caller.
  return new DataWrapper(bytes, length, allocator);
}

DataWrapper* NewDataWrapper(AutoReleaseTag, void* bytes, int32_t length,
                            base::IOXAllocator* allocator) {
  return AutoRelease(NewDataWrapper(bytes, length, allocator));
}

}  // namespace oxcore::data
