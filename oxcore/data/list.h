// Lists: ordered sequences of non-null objects held by owning references.
//
// List is immutable, with its elements inline behind its header in one block. MutableList grows
// its buffer by powers of two from 8 places and never shrinks it. Both compare by content (element
// by element, through the elements' Equals) and hash to their count.
//
// Indexes, starts and counts are unsigned 32-bit: a negative index reads as a huge one and fails
// the bounds check. A range (start, n) fits a list of Count c when start <= c and n <= c - start.
// Bounds failures raise OXOutOfRange "Index out of bounds %d  [%d:%d]"; every check happens
// before anything changes, so a failed operation leaves the list as it was.
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore::data {

class IOXIterator : public IOXType {
 public:
  virtual bool HasNext() const = 0;  // slot 5
  virtual IOXType* Next() = 0;       // slot 6: borrowed
};

class IOXCollection : public util::IOXCloning {
 public:
  virtual int32_t Count() const = 0;          // slot 6
  virtual IOXIterator* Iterator() const = 0;  // slot 7: autoreleased
  // Slot 8: copies all elements (borrowed, not retained) to `destination`, which must have room
  // for Count pointers.
  virtual void GetValues(IOXType** destination) const = 0;
  virtual bool Contains(const IOXType* value) const = 0;  // slot 9
  // Slot 10: true when every element of `collection` is contained; null raises OXNullPtr.
  virtual bool ContainsAll(const IOXCollection* collection) const = 0;
};

class IOXList : public IOXCollection {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kList; }
  using IOXCollection::GetValues;

  // Content equality with any IOXList; Hash is the count; Describe appends the default text and
  // " { count = %u, values = (\n", one "\t%u : %@\n" per element, then ") }".
  bool Equals(const IOXType* other) const override;
  uint32_t Hash() const override;
  void Describe(IOXStringAppender& out) const override;

  IOXIterator* Iterator() const override;  // a ListIter over this list, autoreleased
  void GetValues(IOXType** destination) const override;
  bool Contains(const IOXType* value) const override;
  bool ContainsAll(const IOXCollection* collection) const override;

  // Slot 11: copies the range's elements (borrowed). The range is checked first; then a null
  // destination with n != 0 raises OXNullPtr.
  virtual void GetValues(IOXType** destination, uint32_t start, uint32_t count) const = 0;
  // Slot 12: the element, borrowed; index >= Count raises OXOutOfRange.
  virtual IOXType* Get(uint32_t index) const = 0;

  // The first index in the range whose element Equals `value`, or -1. The range is checked.
  int32_t IndexOf(const IOXType* value, uint32_t start, uint32_t count) const;
  int32_t IndexOf(const IOXType* value) const;  // over the whole list
};

class IOXMutableList : public IOXList {
 public:
  // Slot 13: retains and appends `count` objects in array order. A negative count raises
  // OXIllegalArgument "length < 0", a null array (count != 0) or a null element OXNullPtr.
  virtual IOXMutableList* AddValues(int32_t count, IOXType* const* values) = 0;
  // Slot 14: index <= Count; index Count appends. A null object raises OXNullPtr.
  virtual IOXMutableList* Insert(uint32_t index, IOXType* value) = 0;
  // Slot 15: retains the new object, then releases the old one.
  virtual IOXMutableList* Set(uint32_t index, IOXType* value) = 0;
  // Slot 16: releases the removed elements in ascending order; the buffer keeps its capacity.
  virtual IOXMutableList* RemoveRange(uint32_t start, uint32_t count) = 0;

  IOXMutableList* Add(IOXType* value) { return AddValues(1, &value); }
  // Removes every element of the range that Equals `value` (scanning from the end).
  IOXMutableList* RemoveValue(const IOXType* value, uint32_t start, uint32_t count);
  IOXMutableList* RemoveValue(const IOXType* value);  // over the whole list
};

// The immutable list: header and elements in one block.
class List final : public IOXList {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kFixedList; }
  IOXType* Copy() const override;  // this list, retained
  int32_t Count() const override { return count_; }
  using IOXList::GetValues;
  void GetValues(IOXType** destination, uint32_t start, uint32_t count) const override;
  IOXType* Get(uint32_t index) const override;
  // The Count() elements in index order, borrowed, read in place (the serializer's encoding).
  IOXType* const* Values() const noexcept { return Elements(); }

 private:
  friend List* NewList(int32_t count, IOXType* const* values);
  friend List* NewList(const IOXCollection* collection);
  List() noexcept = default;
  ~List() override;  // releases the elements in index order

  // Allocates a zero-filled list with room for `count` elements; the caller fills and counts.
  static List* Allocate(int32_t count);
  IOXType** Elements() const noexcept;

  int32_t count_ = 0;
  // `count_` owning pointers follow the header.
};

class MutableList final : public IOXMutableList {
 public:
  // Made only by the plain class allocation: given back by size.
  static void operator delete(void* memory, std::size_t size) noexcept { FreeSized(memory, size); }
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kMutableList; }
  IOXType* Copy() const override;  // a new List with the present elements (owned)
  int32_t Count() const override { return count_; }
  using IOXList::GetValues;
  void GetValues(IOXType** destination, uint32_t start, uint32_t count) const override;
  IOXType* Get(uint32_t index) const override;

  IOXMutableList* AddValues(int32_t count, IOXType* const* values) override;
  IOXMutableList* Insert(uint32_t index, IOXType* value) override;
  IOXMutableList* Set(uint32_t index, IOXType* value) override;
  IOXMutableList* RemoveRange(uint32_t start, uint32_t count) override;

  // The number of places in the buffer: 0 before the first insertion, then a power of two >= 8.
  int32_t Capacity() const noexcept { return capacity_; }
  // The Count() elements in index order, borrowed, read in place (the serializer's encoding);
  // valid until the list changes.
  IOXType* const* Values() const noexcept { return buffer_; }

  // Grows the buffer once to hold at least `capacity` elements (a power of two >= 8), so that
  // appending up to that many allocates nothing more. A negative capacity raises
  // OXIllegalArgument "size < 0"; OXOutOfMemory leaves the list unchanged.
  void Reserve(int32_t capacity);
  // For decoders of a list that declares `count` elements, more than Reserve should claim before
  // they arrive: Reserve(first), with address space for all `count` behind the buffer when it is
  // large (kInPlaceFrom bytes or more), so that the buffer then grows in place, its pages made
  // usable only as it doubles, never copied (and, freed, kept for the next such list). Without
  // that address space, as Reserve(first). Negative sizes raise OXIllegalArgument "size < 0".
  void ReserveInPlace(int32_t first, int32_t count);
  // The smallest buffer that ReserveInPlace grows in place, in bytes.
  static constexpr std::size_t kInPlaceFrom = 64 * 1024;
  // Appends `value`, taking over the caller's reference to it (a decoder's new element needs no
  // retain and release). A null value raises OXNullPtr; when growing fails the value is released
  // and OXOutOfMemory passes on.
  void AddAdopted(IOXType* value) {
    if (value != nullptr && count_ < capacity_) {
      buffer_[count_++] = value;
      return;
    }
    AddAdoptedSlow(value);
  }

 private:
  friend MutableList* NewMutableList(int32_t capacity);
  MutableList() noexcept = default;
  ~MutableList() override;  // releases the elements in index order, then frees the buffer

  // Opens `count` places at `index` (<= count_), growing the buffer when needed; count_ is left
  // to the caller. Raises OXOutOfMemory with the list unchanged.
  void MakeRoom(uint32_t index, int32_t count);
  void AddAdoptedSlow(IOXType* value);
  // A heap buffer is only ever allocated whole, for exactly `capacity_` places: it is given back
  // by that size.
  void FreeBuffer() noexcept {
    if (inPlace_) {
      FreeInPlaceBuffer();
      return;
    }
    base::FreeMemory(buffer_, static_cast<std::size_t>(capacity_) * sizeof(IOXType*));
  }
  void FreeInPlaceBuffer() noexcept;
  // Grows a buffer in its large block to `capacity` places; false (nothing changed) when the
  // block's address space is too small for them.
  bool GrowInPlace(int64_t capacity);

  IOXType** buffer_ = nullptr;  // null until the first insertion
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  bool inPlace_ = false;  // the buffer lies in a large block (ReserveInPlace), its record in front
};

// Iterates a list from index 0 up to the Count it had when the iterator was made. The list is
// borrowed: the iterator must not outlive it. Next past the end raises OXIllegalState
// "current_ == limit_"; a list that shrank underneath makes Next raise OXOutOfRange.
class ListIter final : public IOXIterator {
 public:
  bool HasNext() const override { return current_ != limit_; }
  IOXType* Next() override;

 private:
  friend class IOXList;
  explicit ListIter(const IOXList* list) noexcept
      : list_(list), current_(0), limit_(list->Count()), step_(1) {}

  const IOXList* list_;  // borrowed
  int32_t current_;
  int32_t limit_;
  int32_t step_;
};

// Creation. The plain forms return an owned reference, the kAutoRelease forms an autoreleased
// one. A negative count raises OXIllegalArgument "length < 0"; a null array with a non-zero count,
// a null element or a null collection raise OXNullPtr.
List* NewList(int32_t count, IOXType* const* values);
List* NewList(AutoReleaseTag, int32_t count, IOXType* const* values);
List* NewList(const IOXCollection* collection);
List* NewList(AutoReleaseTag, const IOXCollection* collection);
// An empty list with no buffer; `capacity` is only validated (negative raises
// OXIllegalArgument "size < 0"), storage comes with the first insertion.
MutableList* NewMutableList(int32_t capacity);
MutableList* NewMutableList(AutoReleaseTag, int32_t capacity);

}  // namespace oxcore::data
