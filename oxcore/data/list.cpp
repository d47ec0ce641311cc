#include "oxcore/data/list.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/base/large_block.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::data {
namespace {

// The largest buffer a MutableList may have: the largest power of two an int32_t holds.
constexpr int64_t kMaxCapacity = int64_t{1} << 30;

// A range (start, count) fits a list of `size` elements when start <= size and
// count <= size - start, compared unsigned.
void CheckRange(uint32_t start, uint32_t count, int32_t size) {
  const auto limit = static_cast<uint32_t>(size);
  if (start > limit || count > limit - start) base::ThrowRangeOutOfBounds(start, count, size);
}

void CheckIndex(uint32_t index, int32_t size) {
  if (index >= static_cast<uint32_t>(size))
    base::ThrowIndexOutOfBounds(static_cast<int32_t>(index), size);
}

// A (count, array) argument: non-zero counts need a non-negative count, an array and no null
// element. Checked before anything changes.
void CheckValues(int32_t count, IOXType* const* values) {
  if (count == 0) return;
  if (count < 0 || values == nullptr) base::ThrowBadBuffer(count);
  for (int32_t i = 0; i < count; ++i)
    if (values[i] == nullptr) base::ThrowNullPtr();
}

// The number of significant bits of x (0 for 0).
int SignificantBits(uint64_t x) noexcept {
  int bits = 0;
  while (x != 0) {
    ++bits;
    x >>= 1;
  }
  return bits;
}

// The places of a buffer for `count` elements: the smallest power of two that is at least
// max(8, count).
int64_t PlacesFor(int64_t count) noexcept {
  const int64_t needed = count < 8 ? 8 : count;
  return int64_t{1} << SignificantBits(static_cast<uint64_t>(needed - 1));
}

std::size_t BufferBytes(int64_t places) noexcept {
  return static_cast<std::size_t>(places) * sizeof(IOXType*);
}

// A buffer in a large block lies behind the block's record, aligned for any element.
constexpr std::size_t kInPlaceFront = 64;
static_assert(sizeof(base::LargeBlock) <= kInPlaceFront, "the record must fit in front");
// The most address space a list reserves for its buffer (as much as a freed block may keep, so
// that the next such list finds it): a list of more elements gets a heap buffer that grows as
// they arrive, and a 32-bit process never lends much of its address space to a count declared
// by a peer.
constexpr uint64_t kInPlaceLimit = base::kKeptBytes;

}  // namespace

// ---------------------------------------------------------------------------------------------
// IOXList: behaviour shared by List and MutableList
// ---------------------------------------------------------------------------------------------

bool IOXList::Equals(const IOXType* other) const {
  if (other == this) return true;
  if (other == nullptr || !base::IsList(other->Kind())) return false;
  const auto* list = static_cast<const IOXList*>(other);
  const int32_t count = Count();
  if (count != list->Count()) return false;
  for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i)
    if (!Get(i)->Equals(list->Get(i))) return false;
  return true;
}

uint32_t IOXList::Hash() const { return static_cast<uint32_t>(Count()); }

void IOXList::Describe(IOXStringAppender& out) const {
  IOXType::Describe(out);
  const auto count = static_cast<uint32_t>(Count());
  out.AppendFormat(" { count = %u, values = (\n", count);
  for (uint32_t i = 0; i < count; ++i)
    out.AppendFormat("\t%u : %@\n", i, static_cast<const void*>(Get(i)));
  out.AppendASCII(") }", 3);
}

IOXIterator* IOXList::Iterator() const { return AutoRelease(new ListIter(this)); }

void IOXList::GetValues(IOXType** destination) const {
  GetValues(destination, 0, static_cast<uint32_t>(Count()));
}

bool IOXList::Contains(const IOXType* value) const {
  return IndexOf(value, 0, static_cast<uint32_t>(Count())) != -1;
}

bool IOXList::ContainsAll(const IOXCollection* collection) const {
  if (collection == nullptr) base::ThrowNullPtr();
  IOXIterator* iterator = collection->Iterator();
  while (iterator->HasNext())
    if (!Contains(iterator->Next())) return false;
  return true;
}

int32_t IOXList::IndexOf(const IOXType* value, uint32_t start, uint32_t count) const {
  CheckRange(start, count, Count());
  for (uint32_t i = start; i < start + count; ++i)
    if (Get(i)->Equals(value)) return static_cast<int32_t>(i);
  return -1;
}

int32_t IOXList::IndexOf(const IOXType* value) const {
  return IndexOf(value, 0, static_cast<uint32_t>(Count()));
}

IOXMutableList* IOXMutableList::RemoveValue(const IOXType* value, uint32_t start, uint32_t count) {
  CheckRange(start, count, Count());
  // From the end, so that removals do not move the indexes still to be visited.
  for (uint32_t i = start + count; i-- > start;)
    if (Get(i)->Equals(value)) RemoveRange(i, 1);
  return this;
}

IOXMutableList* IOXMutableList::RemoveValue(const IOXType* value) {
  return RemoveValue(value, 0, static_cast<uint32_t>(Count()));
}

// ---------------------------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------------------------

List* List::Allocate(int32_t count) {
  const auto elements = static_cast<std::size_t>(count);
  if (elements > (SIZE_MAX - sizeof(List)) / sizeof(IOXType*)) base::ThrowOutOfMemory();
  return new (base::ExtraBytes{elements * sizeof(IOXType*)}) List();
}

IOXType** List::Elements() const noexcept {
  static_assert(sizeof(List) % alignof(IOXType*) == 0, "elements must follow aligned");
  return reinterpret_cast<IOXType**>(reinterpret_cast<char*>(const_cast<List*>(this)) +
                                     sizeof(List));
}

List::~List() {
  IOXType** elements = Elements();
  for (int32_t i = 0; i < count_; ++i) IOXType::ReleaseHeld(elements[i]);
}

IOXType* List::Copy() const { return Retain(const_cast<List*>(this)); }

void List::GetValues(IOXType** destination, uint32_t start, uint32_t count) const {
  CheckRange(start, count, count_);
  if (count == 0) return;
  if (destination == nullptr) base::ThrowBadBuffer(static_cast<int32_t>(count));
  std::memcpy(destination, Elements() + start, count * sizeof(IOXType*));
}

IOXType* List::Get(uint32_t index) const {
  CheckIndex(index, count_);
  return Elements()[index];
}

// ---------------------------------------------------------------------------------------------
// MutableList
// ---------------------------------------------------------------------------------------------

MutableList::~MutableList() {
  for (int32_t i = 0; i < count_; ++i) IOXType::ReleaseHeld(buffer_[i]);
  FreeBuffer();
}

IOXType* MutableList::Copy() const { return NewList(this); }

void MutableList::GetValues(IOXType** destination, uint32_t start, uint32_t count) const {
  CheckRange(start, count, count_);
  if (count == 0) return;
  if (destination == nullptr) base::ThrowBadBuffer(static_cast<int32_t>(count));
  std::memcpy(destination, buffer_ + start, count * sizeof(IOXType*));
}

IOXType* MutableList::Get(uint32_t index) const {
  CheckIndex(index, count_);
  return buffer_[index];
}

void MutableList::MakeRoom(uint32_t index, int32_t count) {
  if (capacity_ - count_ >= count) {
    if (index < static_cast<uint32_t>(count_))
      std::memmove(buffer_ + index + count, buffer_ + index,
                   (static_cast<std::size_t>(count_) - index) * sizeof(IOXType*));
    return;
  }
  const int64_t capacity = PlacesFor(static_cast<int64_t>(count_) + count);
  if (capacity > kMaxCapacity || static_cast<uint64_t>(capacity) > SIZE_MAX / sizeof(IOXType*)) {
    base::ThrowOutOfMemory();
  }
  if (inPlace_ && GrowInPlace(capacity)) {
    const std::size_t after = static_cast<std::size_t>(count_) - index;
    if (after != 0)
      std::memmove(buffer_ + index + count, buffer_ + index, after * sizeof(IOXType*));
    std::memset(buffer_ + index, 0, static_cast<std::size_t>(count) * sizeof(IOXType*));
    return;
  }
  // The places that no element is copied to are cleared here rather than by the C heap (whose
  // zero-filling allocation skips its own per-thread cache).
  auto** buffer = static_cast<IOXType**>(
      base::AllocateUninitializedOrThrow(static_cast<std::size_t>(capacity) * sizeof(IOXType*)));
  if (index != 0) std::memcpy(buffer, buffer_, index * sizeof(IOXType*));
  std::memset(buffer + index, 0, static_cast<std::size_t>(count) * sizeof(IOXType*));
  const std::size_t after = static_cast<std::size_t>(count_) - index;
  if (after != 0) std::memcpy(buffer + index + count, buffer_ + index, after * sizeof(IOXType*));
  std::memset(buffer + count_ + count, 0,
              static_cast<std::size_t>(capacity - count_ - count) * sizeof(IOXType*));
  FreeBuffer();
  buffer_ = buffer;
  capacity_ = static_cast<int32_t>(capacity);
}

void MutableList::Reserve(int32_t capacity) {
  if (capacity < 0) base::ThrowIllegalArgument("size < 0");
  if (capacity > capacity_) MakeRoom(static_cast<uint32_t>(count_), capacity - count_);
}

void MutableList::ReserveInPlace(int32_t first, int32_t count) {
  if (first < 0 || count < 0) base::ThrowIllegalArgument("size < 0");
  if (buffer_ == nullptr && first > 0 && count > first) {
    const int64_t places = PlacesFor(count);
    const int64_t firstPlaces = PlacesFor(first);
    const uint64_t reserve = kInPlaceFront + static_cast<uint64_t>(places) * sizeof(IOXType*);
    base::LargeBlock block;
    if (reserve >= kInPlaceFrom && reserve <= kInPlaceLimit &&
        base::ReserveLargeBlock(static_cast<std::size_t>(reserve),
                                kInPlaceFront + BufferBytes(firstPlaces), block)) {
      *static_cast<base::LargeBlock*>(block.base) = block;
      buffer_ = reinterpret_cast<IOXType**>(static_cast<char*>(block.base) + kInPlaceFront);
      // A kept block brings its old bytes: the places are cleared as a new buffer's are.
      std::memset(buffer_, 0, BufferBytes(firstPlaces));
      capacity_ = static_cast<int32_t>(firstPlaces);
      inPlace_ = true;
      base::CountHeapAllocation(BufferBytes(firstPlaces));  // as the C-heap buffer it stands for
      return;
    }
  }
  Reserve(first);
}

bool MutableList::GrowInPlace(int64_t capacity) {
  auto* record =
      reinterpret_cast<base::LargeBlock*>(reinterpret_cast<char*>(buffer_) - kInPlaceFront);
  const std::size_t bytes = kInPlaceFront + BufferBytes(capacity);
  if (bytes > record->reserved) return false;
  if (!base::CommitLargeBlock(*record, bytes)) base::ThrowOutOfMemory();
  std::memset(buffer_ + capacity_, 0, BufferBytes(capacity - capacity_));
  capacity_ = static_cast<int32_t>(capacity);
  base::CountHeapAllocation(BufferBytes(capacity));
  return true;
}

void MutableList::FreeInPlaceBuffer() noexcept {
  const base::LargeBlock block =
      *reinterpret_cast<base::LargeBlock*>(reinterpret_cast<char*>(buffer_) - kInPlaceFront);
  base::FreeLargeBlock(block);
  base::CountHeapFree();  // as the C-heap buffer it stands for
  inPlace_ = false;
}

void MutableList::AddAdoptedSlow(IOXType* value) {
  if (value == nullptr) base::ThrowNullPtr();
  try {
    MakeRoom(static_cast<uint32_t>(count_), 1);
  } catch (...) {
    Release(value);
    throw;
  }
  buffer_[count_++] = value;
}

IOXMutableList* MutableList::AddValues(int32_t count, IOXType* const* values) {
  CheckValues(count, values);
  if (count == 0) return this;
  MakeRoom(static_cast<uint32_t>(count_), count);
  for (int32_t i = 0; i < count; ++i) buffer_[count_ + i] = Retain(values[i]);
  count_ += count;
  return this;
}

IOXMutableList* MutableList::Insert(uint32_t index, IOXType* value) {
  const uint32_t limit = static_cast<uint32_t>(count_) + 1;
  if (index >= limit)
    base::ThrowIndexOutOfBounds(static_cast<int32_t>(index), static_cast<int32_t>(limit));
  if (value == nullptr) base::ThrowNullPtr();
  MakeRoom(index, 1);
  buffer_[index] = Retain(value);
  ++count_;
  return this;
}

IOXMutableList* MutableList::Set(uint32_t index, IOXType* value) {
  CheckIndex(index, count_);
  if (value == nullptr) base::ThrowNullPtr();
  IOXType* old = buffer_[index];
  buffer_[index] = Retain(value);
  Release(old);
  return this;
}

IOXMutableList* MutableList::RemoveRange(uint32_t start, uint32_t count) {
  CheckRange(start, count, count_);
  if (count == 0) return this;
  for (uint32_t i = start; i < start + count; ++i) Release(buffer_[i]);
  const uint32_t end = start + count;
  std::memmove(buffer_ + start, buffer_ + end,
               (static_cast<std::size_t>(count_) - end) * sizeof(IOXType*));
  count_ -= static_cast<int32_t>(count);
  std::memset(static_cast<void*>(buffer_ + count_), 0, count * sizeof(IOXType*));
  return this;
}

// ---------------------------------------------------------------------------------------------
// ListIter
// ---------------------------------------------------------------------------------------------

IOXType* ListIter::Next() {
  if (current_ == limit_) base::ThrowIllegalState("current_ == limit_");
  IOXType* element = list_->Get(static_cast<uint32_t>(current_));
  current_ += step_;
  return element;
}

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

List* NewList(int32_t count, IOXType* const* values) {
  CheckValues(count, values);
  List* list = List::Allocate(count);
  IOXType** elements = list->Elements();
  for (int32_t i = 0; i < count; ++i) elements[i] = Retain(values[i]);
  list->count_ = count;
  return list;
}

List* NewList(AutoReleaseTag, int32_t count, IOXType* const* values) {
  return AutoRelease(NewList(count, values));
}

List* NewList(const IOXCollection* collection) {
  if (collection == nullptr) base::ThrowNullPtr();
  const int32_t count = collection->Count();
  if (count < 0) base::ThrowBadBuffer(count);
  List* list = List::Allocate(count);
  IOXType** elements = list->Elements();
  try {
    collection->GetValues(elements);
    for (int32_t i = 0; i < count; ++i)
      if (elements[i] == nullptr) base::ThrowNullPtr();
  } catch (...) {
    Release(list);  // its count is still 0: nothing of the collection is released
    throw;
  }
  for (int32_t i = 0; i < count; ++i) Retain(elements[i]);
  list->count_ = count;
  return list;
}

List* NewList(AutoReleaseTag, const IOXCollection* collection) {
  return AutoRelease(NewList(collection));
}

MutableList* NewMutableList(int32_t capacity) {
  if (capacity < 0) base::ThrowIllegalArgument("size < 0");
  return new MutableList();
}

MutableList* NewMutableList(AutoReleaseTag, int32_t capacity) {
  return AutoRelease(NewMutableList(capacity));
}

}  // namespace oxcore::data
