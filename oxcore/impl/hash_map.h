// The chained hash table embedded in Map and MutableMap (data/map.h).
//
// Buckets are a power of two, at least 8; a key lies in bucket MixHash(key->Hash()) & mask. A new
// entry becomes the head of its bucket, so a chain lists its entries newest first. The table
// doubles before an insertion that finds count >= threshold (0.75 of the buckets); a rehash walks
// the old buckets in ascending order, each chain from its head, and puts every entry at the head
// of its new bucket. Iteration visits buckets in ascending index, each chain from its head. This
// order is what the serializer writes, so sizing, MixHash and rehash order are part of the wire
// format.
//
// Colliding keys: a key's Hash may be weak (a list's and a map's is their count), so a chain can
// hold any number of keys. Once an insertion walks a chain of kIndexedChain entries, that bucket
// is also indexed by the keys' content digests (key_digest.h) in an ordered index, and lookups
// there take one digest and O(log n) steps instead of the walk; the chains, and so the iteration
// order, stay exactly as they are. A lookup asks Equals of the entries with the key's digest,
// and takes the one the chain walk would take: when more than one answers (numbers equal across
// kinds are not all equal to each other), the chain is walked. Keys without a digest (classes
// outside the library) turn the index off for the table, which then walks its chains. Removal
// from an indexed bucket still walks the chain to unlink the entry.
//
// Entries, the bucket array and the index come from the standard allocation: exhaustion raises
// std::bad_alloc, and a failed rehash or insertion leaves the table intact. Not a counted object
// and not locked; the owning map confines it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/base/object.h"

namespace oxcore::impl {

// Spreads a key's hash over the bucket bits (all arithmetic modulo 2^32, logical shifts).
constexpr uint32_t MixHash(uint32_t h) noexcept {
  h += ~(h << 9);
  h ^= (h >> 14);
  h += (h << 4);
  h ^= (h >> 10);
  return h;
}

// The C-heap functions of base/allocators.h behind a standard container, so that what a table
// holds is counted by the thread's allocation counters (which bound what a decoded value may
// take, io/serializer.h), as every other block of the library's values is.
template <class T>
struct CountedAllocator {
  using value_type = T;
  CountedAllocator() noexcept = default;
  template <class U>
  CountedAllocator(const CountedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) base::ThrowOutOfMemory();
    return static_cast<T*>(base::AllocateUninitializedOrThrow(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t n) noexcept { base::FreeMemory(memory, n * sizeof(T)); }
  friend bool operator==(CountedAllocator, CountedAllocator) noexcept { return true; }
  friend bool operator!=(CountedAllocator, CountedAllocator) noexcept { return false; }
};

class HashMap {
 public:
  struct Entry {
    Entry* next;     // the next entry of the same bucket
    IOXType* key;    // owned, never null
    IOXType* value;  // owned, may be null

    // Counted, as the container's arrays are (CountedAllocator), and given back by size.
    static void* operator new(std::size_t size) { return base::AllocateUninitializedOrThrow(size); }
    static void operator delete(void* memory, std::size_t size) noexcept {
      base::FreeMemory(memory, size);
    }
  };
  using Buckets = std::vector<Entry*, CountedAllocator<Entry*>>;

  // A position in the iteration order: bucket -1 and no entry before the first Advance.
  struct Cursor {
    int32_t bucket = -1;
    const Entry* entry = nullptr;
  };

  // Sized for `expectedCount` entries: the smallest power of two n >= 8 with
  // n >= expectedCount / 0.75 (0..6 -> 8 buckets, 7..12 -> 16, 13..24 -> 32). A negative count
  // is taken as 0.
  explicit HashMap(int32_t expectedCount);
  ~HashMap();  // releases every entry as Clear does
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  int32_t Count() const noexcept { return count_; }
  int32_t BucketCount() const noexcept { return static_cast<int32_t>(buckets_.size()); }

  // The entry whose key is equal to `key` (asked as key->Equals(entry key)), or null; a null key
  // finds nothing.
  const Entry* Find(const IOXType* key) const;
  IOXType* Get(const IOXType* key) const;  // borrowed, null when absent
  bool ContainsValue(const IOXType* value) const;

  // Ownership as in IOXMutableMap. A null key raises OXNullPtr.
  void PutIfAbsent(IOXType* key, IOXType* value);
  // PutIfAbsent taking over the caller's references to `key` and `value` (a decoder's new
  // objects): an absent key is inserted without a retain of its own (a key whose Copy is itself is
  // stored as it is), a present one keeps its entry and both are released. Whatever is raised,
  // the references are given up.
  void AdoptIfAbsent(IOXType* key, IOXType* value);
  // Room for `count` entries in one block, taken by the next insertions before any entry is
  // allocated by itself; only the first call with a positive count reserves.
  void ReserveEntries(int32_t count);
  void Replace(IOXType* key, IOXType* value);
  void Put(IOXType* key, IOXType* value);
  void Remove(const IOXType* key);
  void Clear() noexcept;

  // Moves `cursor` to the next entry in iteration order; false (and a null entry) at the end.
  bool Advance(Cursor& cursor) const noexcept;

  class EntryIter;  // impl/hash_map_iter.h

 private:
  // A chain this long, met by an insertion, gets its bucket indexed.
  static constexpr int32_t kIndexedChain = 8;

  struct CollisionIndex;

  static std::size_t BucketCountFor(int32_t expectedCount) noexcept;
  std::size_t IndexOf(uint32_t hash) const { return MixHash(hash) & (buckets_.size() - 1); }
  // The entry of `key`, whose Hash is `hash`; the key is asked for its hash once per operation.
  Entry* FindEntry(const IOXType* key, uint32_t hash) const {
    const std::size_t bucket = IndexOf(hash);
    if (index_ != nullptr) return FindIndexed(key, bucket);
    return WalkChain(key, bucket);
  }
  Entry* FindEntry(const IOXType* key) const { return FindEntry(key, key->Hash()); }
  Entry* WalkChain(const IOXType* key, std::size_t bucket) const {
    for (Entry* entry = buckets_[bucket]; entry != nullptr; entry = entry->next)
      if (key->Equals(entry->key)) return entry;
    return nullptr;
  }
  // FindEntry once the table has an index (which `bucket` may or may not be in).
  Entry* FindIndexed(const IOXType* key, std::size_t bucket) const;
  bool Indexed(std::size_t bucket) const noexcept;
  void Insert(IOXType* key, IOXType* value, uint32_t hash);
  // Links a new entry for `stored` and `value`, both already the table's own references; on
  // failure nothing is linked and `stored` is released.
  void Link(IOXType* stored, IOXType* value, uint32_t hash);
  Entry* NewEntry(Entry* next, IOXType* key, IOXType* value);
  void DeleteEntry(Entry* entry) noexcept;
  // Indexes `bucket`, whose chain `key` is about to join, and writes the key's digest; false,
  // with the index turned off, when some key there has no digest.
  bool IndexBucket(std::size_t bucket, const IOXType* key, uint64_t& digest);
  // For an insertion into `bucket`: whether the new entry goes into the index (with the key's
  // digest written), indexing the bucket first when its chain has grown long.
  bool PrepareIndex(std::size_t bucket, const IOXType* key, uint64_t& digest);
  void DropIndex() noexcept;
  void Rehash(std::size_t bucketCount);
  static void SetValue(Entry* entry, IOXType* value) noexcept;

  int32_t count_ = 0;
  bool unindexable_ = false;  // a key without a digest was met in a long chain: no index again
  Buckets buckets_;           // never empty: its size is the power-of-two bucket count
  std::unique_ptr<CollisionIndex> index_;  // null until a chain grows long
  // Reserved entries (ReserveEntries): slabUsed_ of slabSize_ handed out. A removed entry's
  // place is not reused until Clear empties the table.
  Entry* slab_ = nullptr;  // one block of slabSize_ entries, freed by its size with the table
  int32_t slabSize_ = 0;
  int32_t slabUsed_ = 0;
};

}  // namespace oxcore::impl
