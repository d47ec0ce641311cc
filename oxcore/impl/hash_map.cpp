#include "oxcore/impl/hash_map.h"
#include "oxcore/impl/hash_map_iter.h"

#include <cstddef>
#include <cstdint>
#include <map>

#include "oxcore/base/exception.h"
#include "oxcore/impl/key_digest.h"

namespace oxcore::impl {
namespace {

// The largest bucket count: the largest power of two an int32_t holds.
constexpr std::size_t kMaxBuckets = std::size_t{1} << 30;

int32_t ThresholdFor(std::size_t bucketCount) noexcept {
  return static_cast<int32_t>(static_cast<double>(bucketCount) * 0.75);
}

}  // namespace

// The entries of the indexed buckets by their keys' digests. A bucket is indexed as a whole:
// every entry of its chain is here.
struct HashMap::CollisionIndex {
  struct Slot {
    Entry* entry;
    uint32_t hash;  // the key's Hash, which tells its bucket
  };
  explicit CollisionIndex(std::size_t bucketCount) : indexed(bucketCount, false) {}

  std::vector<bool> indexed;  // per bucket
  std::multimap<uint64_t, Slot> byDigest;
};

std::size_t HashMap::BucketCountFor(int32_t expectedCount) noexcept {
  if (expectedCount < 0) expectedCount = 0;
  const auto wanted = static_cast<int64_t>(static_cast<double>(expectedCount) / 0.75);
  std::size_t n = 8;
  while (static_cast<int64_t>(n) < wanted && n < kMaxBuckets) n *= 2;
  return n;
}

HashMap::HashMap(int32_t expectedCount) : buckets_(BucketCountFor(expectedCount), nullptr) {}

HashMap::~HashMap() {
  Clear();
  base::FreeMemory(slab_, static_cast<std::size_t>(slabSize_) * sizeof(Entry));
}

bool HashMap::Indexed(std::size_t bucket) const noexcept {
  return index_ != nullptr && index_->indexed[bucket];
}

HashMap::Entry* HashMap::FindIndexed(const IOXType* key, std::size_t bucket) const {
  if (!index_->indexed[bucket]) return WalkChain(key, bucket);
  uint64_t digest = 0;
  if (!KeyDigest(key, digest)) return WalkChain(key, bucket);
  Entry* found = nullptr;
  const auto range = index_->byDigest.equal_range(digest);
  for (auto slot = range.first; slot != range.second; ++slot) {
    if (IndexOf(slot->second.hash) != bucket || !key->Equals(slot->second.entry->key)) continue;
    if (found != nullptr) return WalkChain(key, bucket);  // the first in chain order decides
    found = slot->second.entry;
  }
  return found;
}

const HashMap::Entry* HashMap::Find(const IOXType* key) const {
  return key != nullptr ? FindEntry(key) : nullptr;
}

IOXType* HashMap::Get(const IOXType* key) const {
  if (key == nullptr) return nullptr;
  const Entry* entry = FindEntry(key);
  return entry != nullptr ? entry->value : nullptr;
}

bool HashMap::ContainsValue(const IOXType* value) const {
  for (const Entry* head : buckets_) {
    for (const Entry* entry = head; entry != nullptr; entry = entry->next) {
      if (value == nullptr ? entry->value == nullptr : value->Equals(entry->value)) return true;
    }
  }
  return false;
}

void HashMap::Rehash(std::size_t bucketCount) {
  // The new arrays come first: if they cannot be had, the table is untouched.
  Buckets fresh(bucketCount, nullptr);
  const std::size_t mask = bucketCount - 1;
  if (index_ != nullptr) {
    // A new bucket takes its entries from the one old bucket its index masks down to, so it is
    // indexed exactly when that one was.
    std::vector<bool> indexed(bucketCount, false);
    const std::size_t oldMask = buckets_.size() - 1;
    for (std::size_t i = 0; i < bucketCount; ++i) indexed[i] = index_->indexed[i & oldMask];
    index_->indexed.swap(indexed);
  }
  for (Entry* head : buckets_) {
    Entry* entry = head;
    while (entry != nullptr) {
      Entry* next = entry->next;
      const std::size_t index = MixHash(entry->key->Hash()) & mask;
      entry->next = fresh[index];
      fresh[index] = entry;
      entry = next;
    }
  }
  buckets_.swap(fresh);
}

void HashMap::DropIndex() noexcept {
  index_.reset();
  unindexable_ = true;
}

bool HashMap::IndexBucket(std::size_t bucket, const IOXType* key, uint64_t& digest) {
  bool digested = KeyDigest(key, digest);
  std::multimap<uint64_t, CollisionIndex::Slot> slots;
  for (Entry* entry = buckets_[bucket]; digested && entry != nullptr; entry = entry->next) {
    uint64_t entryDigest = 0;
    digested = KeyDigest(entry->key, entryDigest);
    if (digested) slots.emplace(entryDigest, CollisionIndex::Slot{entry, entry->key->Hash()});
  }
  if (!digested) {
    DropIndex();
    return false;
  }
  if (index_ == nullptr) index_ = std::make_unique<CollisionIndex>(buckets_.size());
  index_->byDigest.merge(slots);  // moves the nodes: nothing to allocate
  index_->indexed[bucket] = true;
  return true;
}

namespace {

// Whether the chain from `entry` has at least `length` entries (looking at no more).
bool ChainReaches(const HashMap::Entry* entry, int32_t length) noexcept {
  for (; entry != nullptr; entry = entry->next)
    if (--length == 0) return true;
  return false;
}

}  // namespace

bool HashMap::PrepareIndex(std::size_t bucket, const IOXType* key, uint64_t& digest) {
  if (Indexed(bucket)) {
    if (KeyDigest(key, digest)) return true;
    // A key without a digest in an indexed bucket: the index can no longer answer for this table.
    DropIndex();
    return false;
  }
  return !unindexable_ && ChainReaches(buckets_[bucket], kIndexedChain) &&
         IndexBucket(bucket, key, digest);
}

namespace {

// What the table keeps of a new key: a key that can be copied is kept as its immutable snapshot.
// The kind tells for the library's values; only an object of another kind needs the type test.
IOXType* StoredKey(IOXType* key) {
  const base::ValueKind kind = key->Kind();
  const auto* cloning = base::IsCloning(kind) ? static_cast<const util::IOXCloning*>(key)
                        : kind == base::ValueKind::kOther
                            ? dynamic_cast<const util::IOXCloning*>(key)
                            : nullptr;
  return cloning != nullptr ? cloning->Copy() : Retain(key);
}

}  // namespace

void HashMap::Insert(IOXType* key, IOXType* value, uint32_t hash) {
  Link(StoredKey(key), value, hash);
  Retain(value);
}

void HashMap::Link(IOXType* stored, IOXType* value, uint32_t hash) {
  try {
    const std::size_t bucketCount = buckets_.size();
    if (count_ >= ThresholdFor(bucketCount) && bucketCount < kMaxBuckets) Rehash(bucketCount * 2);
    const std::size_t index = IndexOf(hash);
    // Most insertions find an empty bucket or a chain of one and no index: nothing more to ask.
    const Entry* head = buckets_[index];
    uint64_t digest = 0;
    if ((index_ != nullptr || (head != nullptr && head->next != nullptr)) &&
        PrepareIndex(index, stored, digest)) {
      auto slot = index_->byDigest.emplace(digest, CollisionIndex::Slot{nullptr, hash});
      Entry* entry;
      try {
        entry = NewEntry(buckets_[index], stored, value);
      } catch (...) {
        index_->byDigest.erase(slot);
        throw;
      }
      slot->second.entry = entry;
      buckets_[index] = entry;
    } else {
      buckets_[index] = NewEntry(buckets_[index], stored, value);
    }
  } catch (...) {
    Release(stored);
    throw;
  }
  ++count_;
}

HashMap::Entry* HashMap::NewEntry(Entry* next, IOXType* key, IOXType* value) {
  if (slabUsed_ < slabSize_) {
    Entry* entry = &slab_[static_cast<std::size_t>(slabUsed_++)];
    *entry = Entry{next, key, value};
    return entry;
  }
  return new Entry{next, key, value};
}

void HashMap::DeleteEntry(Entry* entry) noexcept {
  const Entry* slab = slab_;
  if (slab != nullptr && entry >= slab && entry < slab + slabSize_) return;  // the slab's place
  delete entry;
}

void HashMap::ReserveEntries(int32_t count) {
  if (count <= 0 || slab_ != nullptr) return;
  if (static_cast<std::size_t>(count) > SIZE_MAX / sizeof(Entry)) base::ThrowOutOfMemory();
  slab_ = static_cast<Entry*>(
      base::AllocateUninitializedOrThrow(static_cast<std::size_t>(count) * sizeof(Entry)));
  slabSize_ = count;
  slabUsed_ = 0;
}

void HashMap::AdoptIfAbsent(IOXType* key, IOXType* value) {
  if (key == nullptr) {
    Release(value);
    base::ThrowNullPtr();
  }
  IOXType* stored = nullptr;
  uint32_t hash = 0;
  try {
    hash = key->Hash();
    if (FindEntry(key, hash) == nullptr) {
      // A key that is not copied (strings and data of the library are their own copies, and
      // keys of no cloning kind are kept as they are) goes in with the caller's reference.
      const base::ValueKind kind = key->Kind();
      const auto* cloning =
          kind == base::ValueKind::kUTF16String || kind == base::ValueKind::kData ? nullptr
          : base::IsCloning(kind)           ? static_cast<const util::IOXCloning*>(key)
          : kind == base::ValueKind::kOther ? dynamic_cast<const util::IOXCloning*>(key)
                                            : nullptr;
      stored = cloning != nullptr ? cloning->Copy() : key;
    }
  } catch (...) {
    Release(value);
    Release(key);
    throw;
  }
  if (stored == nullptr) {  // present: the first value stays
    Release(value);
    Release(key);
    return;
  }
  if (stored != key) Release(key);  // the table keeps its copy
  try {
    Link(stored, value, hash);
  } catch (...) {
    Release(value);
    throw;
  }
}

void HashMap::SetValue(Entry* entry, IOXType* value) noexcept {
  IOXType* old = entry->value;
  entry->value = Retain(value);
  Release(old);
}

void HashMap::PutIfAbsent(IOXType* key, IOXType* value) {
  if (key == nullptr) base::ThrowNullPtr();
  const uint32_t hash = key->Hash();
  if (FindEntry(key, hash) == nullptr) Insert(key, value, hash);
}

void HashMap::Replace(IOXType* key, IOXType* value) {
  if (key == nullptr) base::ThrowNullPtr();
  if (Entry* entry = FindEntry(key)) SetValue(entry, value);
}

void HashMap::Put(IOXType* key, IOXType* value) {
  if (key == nullptr) base::ThrowNullPtr();
  const uint32_t hash = key->Hash();
  if (Entry* entry = FindEntry(key, hash))
    SetValue(entry, value);
  else
    Insert(key, value, hash);
}

void HashMap::Remove(const IOXType* key) {
  if (key == nullptr) base::ThrowNullPtr();
  const uint32_t hash = key->Hash();
  const std::size_t bucket = IndexOf(hash);
  Entry* target = nullptr;
  if (Indexed(bucket)) {
    target = FindEntry(key, hash);
    if (target == nullptr) return;
    uint64_t digest = 0;
    KeyDigest(target->key, digest);  // every key of an indexed bucket has one
    const auto range = index_->byDigest.equal_range(digest);
    for (auto slot = range.first; slot != range.second; ++slot) {
      if (slot->second.entry == target) {
        index_->byDigest.erase(slot);
        break;
      }
    }
  }
  Entry** link = &buckets_[bucket];
  for (Entry* entry = *link; entry != nullptr; link = &entry->next, entry = *link) {
    if (target != nullptr ? entry != target : !key->Equals(entry->key)) continue;
    // Unlinked and counted out before anything is released, so a destructor that looks at the
    // map sees it consistent.
    *link = entry->next;
    --count_;
    Release(entry->value);
    Release(entry->key);
    DeleteEntry(entry);
    return;
  }
}

void HashMap::Clear() noexcept {
  index_.reset();
  unindexable_ = false;
  for (Entry*& head : buckets_) {
    Entry* entry = head;
    head = nullptr;
    while (entry != nullptr) {
      Entry* next = entry->next;
      --count_;
      // The table's references, usually the only ones: those go without a locked instruction.
      IOXType::ReleaseHeld(entry->value);
      IOXType::ReleaseHeld(entry->key);
      DeleteEntry(entry);
      entry = next;
    }
  }
  slabUsed_ = 0;  // every reserved place is free again
}

bool HashMap::Advance(Cursor& cursor) const noexcept {
  if (cursor.entry != nullptr && cursor.entry->next != nullptr) {
    cursor.entry = cursor.entry->next;
    return true;
  }
  cursor.entry = nullptr;
  const auto bucketCount = static_cast<int32_t>(buckets_.size());
  while (cursor.bucket < bucketCount && ++cursor.bucket < bucketCount) {
    if (const Entry* head = buckets_[static_cast<std::size_t>(cursor.bucket)]) {
      cursor.entry = head;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// EntryIter
// ---------------------------------------------------------------------------------------------

HashMap::EntryIter::EntryIter(const HashMap& table) noexcept : table_(&table) {
  table_->Advance(cursor_);
}

HashMap::EntryIter* HashMap::EntryIter::Create(const HashMap& table) {
  return AutoRelease(new EntryIter(table));
}

void HashMap::EntryIter::Next(Pair& pair) {
  if (cursor_.entry == nullptr) base::ThrowIllegalState("Iterator at end");
  pair.key = cursor_.entry->key;
  pair.value = cursor_.entry->value;
  table_->Advance(cursor_);
}

}  // namespace oxcore::impl
