// Maps: associations from key objects to value objects, found through the keys' Hash and Equals.
//
// Map is immutable, MutableMap changes through slots 10 to 14; both embed one chained hash table
// (impl/hash_map.h). A key that implements util::IOXCloning (strings, data, lists, maps) is stored
// as its Copy, so a mutable key is snapshotted; other keys are retained. Values are retained and
// may be null. Numbers of different kinds with equal values are one key.
//
// The iteration order (buckets in ascending index, each chain newest first, reversed within a
// bucket by every growth) is fixed by the keys' hashes, the insertion order and the growth history.
// It is the order in which the serializer writes a map, so it is part of the wire format.
//
// Memory exhaustion inside the table (entries, bucket arrays) raises std::bad_alloc; the map
// object itself comes from the class allocation (OXOutOfMemory).
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/impl/hash_map.h"

namespace oxcore::data {

class IOXMap : public util::IOXCloning {
 public:
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kMap; }
  // One entry as Iterator::Next hands it out: borrowed references.
  struct Pair {
    IOXType* key;
    IOXType* value;
  };

  // Note: the slot `Iterator` below hides this class's name inside IOXMap and its subclasses;
  // spell it `class IOXMap::Iterator`, or use the alias MapIterator.
  class Iterator : public IOXType {
   public:
    using Pair = IOXMap::Pair;
    virtual bool HasNext() const = 0;   // slot 5
    virtual void Next(Pair& pair) = 0;  // slot 6: past the end raises "Iterator at end"
  };

  virtual int32_t Count() const = 0;  // slot 6
  // Slot 7: the value, borrowed, or null when the key is absent (a null key is never present).
  virtual IOXType* Get(const IOXType* key) const = 0;
  // Slot 8: whether some entry's value is equal to `value` (asked as value->Equals(entry's));
  // a null argument looks for a null value.
  virtual bool ContainsValue(const IOXType* value) const = 0;
  virtual class Iterator* Iterator() const = 0;  // slot 9: autoreleased
};

using MapIterator = class IOXMap::Iterator;

// Every operation takes a non-null key: a null key raises OXNullPtr for the changing operations.
class IOXMutableMap : public IOXMap {
 public:
  // Slot 10: inserts when no equal key exists; otherwise nothing changes (the first value wins).
  virtual IOXMutableMap* PutIfAbsent(IOXType* key, IOXType* value) = 0;
  // Slot 11: replaces the value of an existing key (the new value is retained before the old one
  // is released); a missing key changes nothing.
  virtual IOXMutableMap* Replace(IOXType* key, IOXType* value) = 0;
  // Slot 12: Replace when the key exists (the entry keeps its original key object), else insert.
  virtual IOXMutableMap* Put(IOXType* key, IOXType* value) = 0;
  // Slot 13: releases the entry's value, then its key; a missing key changes nothing.
  virtual IOXMutableMap* Remove(const IOXType* key) = 0;
  // Slot 14: releases every entry in iteration order; the bucket array keeps its size.
  virtual IOXMutableMap* Clear() = 0;
};

// Shared by Map and MutableMap: content equality with any IOXMap (each value is compared with the
// other map's value for the same key), Hash = Count, and the description
// "<%& %#p> { count = %u, pairs = (\n" + "\t%@ = %@\n" per entry + ") }".
class Map final : public IOXMap {
 public:
  // Made only by the plain class allocation (declared here, beside its deallocation): given back
  // by size.
  static void* operator new(std::size_t size) { return OXMemory::operator new(size); }
  static void operator delete(void* memory, std::size_t size) noexcept { FreeSized(memory, size); }
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kFixedMap; }
  bool Equals(const IOXType* other) const override;
  uint32_t Hash() const override;
  void Describe(IOXStringAppender& out) const override;
  IOXType* Copy() const override;  // this map, retained

  int32_t Count() const override { return table_.Count(); }
  IOXType* Get(const IOXType* key) const override { return table_.Get(key); }
  bool ContainsValue(const IOXType* value) const override { return table_.ContainsValue(value); }
  class Iterator* Iterator() const override;

  const impl::HashMap& Table() const noexcept { return table_; }
  int32_t BucketCount() const noexcept { return table_.BucketCount(); }

 private:
  friend Map* NewMapFromArguments(int32_t count, IOXType* const* arguments);
  friend Map* NewMap(const IOXMap* map);
  explicit Map(int32_t expectedCount) : table_(expectedCount) {}

  impl::HashMap table_;
};

class MutableMap final : public IOXMutableMap {
 public:
  // Made only by the plain class allocation (declared here, beside its deallocation): given back
  // by size.
  static void* operator new(std::size_t size) { return OXMemory::operator new(size); }
  static void operator delete(void* memory, std::size_t size) noexcept { FreeSized(memory, size); }
  base::ValueKind Kind() const noexcept override { return base::ValueKind::kMutableMap; }
  bool Equals(const IOXType* other) const override;
  uint32_t Hash() const override;
  void Describe(IOXStringAppender& out) const override;
  IOXType* Copy() const override;  // a new Map with the present entries (owned)

  int32_t Count() const override { return table_.Count(); }
  IOXType* Get(const IOXType* key) const override { return table_.Get(key); }
  bool ContainsValue(const IOXType* value) const override { return table_.ContainsValue(value); }
  class Iterator* Iterator() const override;

  IOXMutableMap* PutIfAbsent(IOXType* key, IOXType* value) override;
  IOXMutableMap* Replace(IOXType* key, IOXType* value) override;
  IOXMutableMap* Put(IOXType* key, IOXType* value) override;
  IOXMutableMap* Remove(const IOXType* key) override;
  IOXMutableMap* Clear() override;

  // For decoders: room for `count` entries in one block (impl::HashMap::ReserveEntries), and
  // PutIfAbsent taking over the caller's references (impl::HashMap::AdoptIfAbsent).
  void ReserveEntries(int32_t count) { table_.ReserveEntries(count); }
  void AdoptIfAbsent(IOXType* key, IOXType* value) { table_.AdoptIfAbsent(key, value); }

  const impl::HashMap& Table() const noexcept { return table_; }
  int32_t BucketCount() const noexcept { return table_.BucketCount(); }

 private:
  friend MutableMap* NewMutableMap(int32_t expectedCount);
  explicit MutableMap(int32_t expectedCount) : table_(expectedCount) {}

  impl::HashMap table_;
};

// The pairs-array form behind NewMap: `arguments` holds `count` pointers, key1, value1, then the
// rest, which is read up to its first null. When key1 and value1 are both non-null the map gets
// (rest read) / 2 + 1 pairs, added in order with the PutIfAbsent rule (a key left without a value
// is ignored); otherwise it is empty. Owned.
Map* NewMapFromArguments(int32_t count, IOXType* const* arguments);

// NewMap(key1, value1, key2, value2, ..., nullptr): a new Map of the pairs up to the terminating
// null, the first value of a repeated key winning. Owned, or autoreleased with kAutoRelease.
template <class... Rest>
Map* NewMap(IOXType* key, IOXType* value, Rest... rest) {
  IOXType* const arguments[] = {key, value, static_cast<IOXType*>(rest)...};
  return NewMapFromArguments(static_cast<int32_t>(sizeof(arguments) / sizeof(arguments[0])),
                             arguments);
}
template <class... Rest>
Map* NewMap(AutoReleaseTag, IOXType* key, IOXType* value, Rest... rest) {
  return AutoRelease(NewMap(key, value, rest...));
}
// The empty Map: NewMap(nullptr). Owned, or autoreleased with kAutoRelease.
Map* NewMap(std::nullptr_t);
Map* NewMap(AutoReleaseTag, std::nullptr_t);
// A new Map with the entries of `map`, in the order its iterator gives them (owned, or
// autoreleased with kAutoRelease); a null map raises OXNullPtr.
Map* NewMap(const IOXMap* map);
Map* NewMap(AutoReleaseTag, const IOXMap* map);

// An empty MutableMap whose table is sized for `expectedCount` entries; a negative count raises
// OXIllegalArgument "size < 0". Owned, or autoreleased with kAutoRelease.
MutableMap* NewMutableMap(int32_t expectedCount);
MutableMap* NewMutableMap(AutoReleaseTag, int32_t expectedCount);

}  // namespace oxcore::data
