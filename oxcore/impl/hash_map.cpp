#include "oxcore/impl/hash_map.h"

#include <cstddef>
#include <cstdint>

#include "oxcore/base/exception.h"

namespace oxcore::impl {
namespace {

// The largest bucket count: the largest power of two an int32_t holds.
constexpr std::size_t kMaxBuckets = std::size_t{1} << 30;

int32_t ThresholdFor(std::size_t bucketCount) noexcept {
  return static_cast<int32_t>(static_cast<double>(bucketCount) * 0.75);
}

}  // namespace

std::size_t HashMap::BucketCountFor(int32_t expectedCount) noexcept {
  if (expectedCount < 0) expectedCount = 0;
  const auto wanted = static_cast<int64_t>(static_cast<double>(expectedCount) / 0.75);
  std::size_t n = 8;
  while (static_cast<int64_t>(n) < wanted && n < kMaxBuckets) n *= 2;
  return n;
}

HashMap::HashMap(int32_t expectedCount) : buckets_(BucketCountFor(expectedCount), nullptr) {}

HashMap::~HashMap() { Clear(); }

HashMap::Entry* HashMap::FindEntry(const IOXType* key, uint32_t hash) const {
  for (Entry* entry = buckets_[IndexOf(hash)]; entry != nullptr; entry = entry->next)
    if (key->Equals(entry->key)) return entry;
  return nullptr;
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
  // The new array comes first: if it cannot be had, the table is untouched.
  std::vector<Entry*> fresh(bucketCount, nullptr);
  const std::size_t mask = bucketCount - 1;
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

void HashMap::Insert(IOXType* key, IOXType* value, uint32_t hash) {
  // A key that can be copied is kept as its immutable snapshot. The kind tells for the library's
  // values; only an object of another kind needs the type test.
  const base::ValueKind kind = key->Kind();
  const auto* cloning = base::IsCloning(kind) ? static_cast<const util::IOXCloning*>(key)
                        : kind == base::ValueKind::kOther ? dynamic_cast<const util::IOXCloning*>(key)
                                                           : nullptr;
  Link(cloning != nullptr ? cloning->Copy() : Retain(key), value, hash);
  Retain(value);
}

void HashMap::Link(IOXType* stored, IOXType* value, uint32_t hash) {
  try {
    const std::size_t bucketCount = buckets_.size();
    if (count_ >= ThresholdFor(bucketCount) && bucketCount < kMaxBuckets) Rehash(bucketCount * 2);
    const std::size_t index = IndexOf(hash);
    buckets_[index] = NewEntry(buckets_[index], stored, value);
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
  const Entry* slab = slab_.get();
  if (slab != nullptr && entry >= slab && entry < slab + slabSize_) return;  // the slab's place
  delete entry;
}

void HashMap::ReserveEntries(int32_t count) {
  if (count <= 0 || slab_ != nullptr) return;
  slab_.reset(new Entry[static_cast<std::size_t>(count)]);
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
          : base::IsCloning(kind) ? static_cast<const util::IOXCloning*>(key)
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
  Entry** link = &buckets_[IndexOf(key->Hash())];
  for (Entry* entry = *link; entry != nullptr; link = &entry->next, entry = *link) {
    if (!key->Equals(entry->key)) continue;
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
  for (Entry*& head : buckets_) {
    Entry* entry = head;
    head = nullptr;
    while (entry != nullptr) {
      Entry* next = entry->next;
      --count_;
      Release(entry->value);
      Release(entry->key);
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
