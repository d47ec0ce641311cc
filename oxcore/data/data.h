// Byte data: immutable counted byte sequences. Data keeps its bytes in its own block; DataWrapper
// adopts a block from an allocator and gives it back to that allocator exactly once, when it dies.
//
// Creation functions return owned objects, or autoreleased ones with kAutoRelease; Bytes is
// borrowed for the life of the object. A negative length raises OXIllegalArgument "length < 0", a
// null pointer with a non-zero length (or a null allocator) OXNullPtr; a failed allocation raises
// OXOutOfMemory.
#pragma once

#include <cstdint>

#include "oxcore/base/large_block.h"
#include "oxcore/base/object.h"

namespace oxcore {
namespace base {
class IOXAllocator;
}

namespace data {

class IOXData : public util::IOXCloning {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kData; }
  bool Equals(const IOXType* other) const override;      // byte-wise, across both classes
  uint32_t Hash() const override;                        // ELF hash of the first 16 bytes
  void Describe(IOXStringAppender& out) const override;  // at most 24 bytes shown
  IOXType* Copy() const override;                        // itself, retained
  virtual const uint8_t* Bytes() const = 0;              // slot 6: borrowed
  virtual int32_t Length() const = 0;                    // slot 7
};

// A Data's bytes follow its header in one block, behind kDataPrefixBytes that say where the
// block came from: the C heap, or for a payload that grew in place, pages of a large block
// (base/large_block.h). Its operator delete gives the block back to where it came from.
class Data final : public IOXData {
 public:
  const uint8_t* Bytes() const override;
  int32_t Length() const override { return length_; }

  static void operator delete(void* memory) noexcept;

 private:
  friend class DataBuffer;
  explicit Data(int32_t length) noexcept : length_(length) {}

  int32_t length_;
};

// The header size of a Data; its bytes follow directly.
inline constexpr int32_t kDataHeaderBytes = static_cast<int32_t>(sizeof(Data));
// The bytes of a Data's block in front of the Data.
inline constexpr int32_t kDataPrefixBytes = 16;

class DataWrapper final : public IOXData {
 public:
  const uint8_t* Bytes() const override { return bytes_; }
  int32_t Length() const override { return length_; }
  base::IOXAllocator* Allocator() const noexcept { return allocator_; }

 private:
  friend DataWrapper* NewDataWrapper(void* bytes, int32_t length, base::IOXAllocator* allocator);
  DataWrapper(void* bytes, int32_t length, base::IOXAllocator* allocator) noexcept;
  ~DataWrapper() override;  // the allocator's Free, then its Release

  base::IOXAllocator* allocator_;  // owned, never null
  int32_t length_;
  uint8_t* bytes_;  // null when the length is 0
};

// A reservation for a new Data on the caller's stack: one block (zero-filled unless asked not to
// be) for the header and `capacity` bytes. Fill Area(), then Finish turns the block in place into
// the Data.
class DataBuffer {
 public:
  // An area that Grow enlarges in place, never copied, up to `limit` bytes.
  struct GrowInPlace {
    int32_t limit;
  };
  // Areas that may grow beyond this many bytes take pages of a large block.
  static constexpr int32_t kInPlaceFrom = 64 * 1024;

  // A negative capacity raises OXIllegalArgument. Without `zeroed` the area is left as the
  // allocator gives it, for a caller that overwrites every byte of it (a payload read whole).
  explicit DataBuffer(int32_t capacity, bool zeroed = true);
  // An area of `capacity` bytes, not cleared, that grows in place up to `up.limit` bytes (at
  // least `capacity`; beyond kInPlaceFrom: its pages are made usable only as Grow asks for them).
  // Counted as the C heap's blocks are, each size it takes as one reallocation; should the system
  // have no room for the reservation, the area comes from the C heap and Grow may move it.
  DataBuffer(int32_t capacity, GrowInPlace up);
  ~DataBuffer();  // frees the block when Finish was not reached
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  uint8_t* Area() noexcept;
  int32_t Capacity() const noexcept { return capacity_; }
  // Resizes the block to `capacity` bytes (at least the present capacity), keeping the bytes of
  // the area; the added bytes are not cleared. Returns the area, which may have moved. On failure
  // (OXOutOfMemory) the buffer keeps its block.
  uint8_t* Grow(int32_t capacity);
  // The Data of `length` bytes (owned); a length above the capacity raises OXOutOfRange and the
  // buffer keeps its block. A second Finish raises OXIllegalState "DataBuffer already finished".
  Data* Finish(int32_t length);

 private:
  int32_t capacity_;
  void* block_;
  base::LargeBlock large_;  // the pages behind block_, when it lies in a large block
};

// Adopts `bytes` (from `allocator`): owned, or autoreleased with kAutoRelease.
DataWrapper* NewDataWrapper(void* bytes, int32_t length, base::IOXAllocator* allocator);
DataWrapper* NewDataWrapper(AutoReleaseTag, void* bytes, int32_t length,
                            base::IOXAllocator* allocator);
// A Data holding a copy of `length` bytes (owned / autoreleased).
Data* NewData(const void* bytes, int32_t length);
Data* NewData(AutoReleaseTag, const void* bytes, int32_t length);

}  // namespace data
}  // namespace oxcore
