#include "oxcore/data/map.h"

#include <cstdint>

#include "oxcore/base/exception.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/hash_map_iter.h"

namespace oxcore::data {
namespace {

using impl::HashMap;

// The table behind one of our own maps, or null for another IOXMap implementation.
const HashMap* TableOf(const IOXMap* map) noexcept {
  switch (map->Kind()) {
    case base::ValueKind::kFixedMap:
      return &static_cast<const Map*>(map)->Table();
    case base::ValueKind::kMutableMap:
      return &static_cast<const MutableMap*>(map)->Table();
    default:
      return nullptr;
  }
}

bool ContainsKey(const IOXMap* map, const IOXType* key) {
  if (const HashMap* table = TableOf(map)) return table->Find(key) != nullptr;
  MapIterator* iterator = map->Iterator();
  IOXMap::Pair pair{};
  while (iterator->HasNext()) {
    iterator->Next(pair);
    if (key->Equals(pair.key)) return true;
  }
  return false;
}

// Each value of `table`, in iteration order, is compared with other's value for the same key.
// A null value matches only a null value stored under that key, not a missing key.
bool TableEquals(const HashMap& table, const IOXType* self, const IOXType* other) {
  if (other == self) return true;
  if (other == nullptr || !base::IsMap(other->Kind())) return false;
  const auto* map = static_cast<const IOXMap*>(other);
  if (map->Count() != table.Count()) return false;
  HashMap::Cursor cursor;
  while (table.Advance(cursor)) {
    const IOXType* mine = cursor.entry->value;
    const IOXType* theirs = map->Get(cursor.entry->key);
    if (mine != nullptr) {
      if (!mine->Equals(theirs)) return false;
    } else if (theirs != nullptr || !ContainsKey(map, cursor.entry->key)) {
      return false;
    }
  }
  return true;
}

void DescribeTable(const HashMap& table, const IOXType& self, IOXStringAppender& out) {
  self.IOXType::Describe(out);
  out.AppendFormat(" { count = %u, pairs = (\n", static_cast<uint32_t>(table.Count()));
  HashMap::Cursor cursor;
  while (table.Advance(cursor)) {
    out.AppendFormat("\t%@ = %@\n", static_cast<const void*>(cursor.entry->key),
                     static_cast<const void*>(cursor.entry->value));
  }
  out.AppendASCII(") }", 3);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Map
// ---------------------------------------------------------------------------------------------

bool Map::Equals(const IOXType* other) const { return TableEquals(table_, this, other); }
uint32_t Map::Hash() const { return static_cast<uint32_t>(table_.Count()); }
void Map::Describe(IOXStringAppender& out) const { DescribeTable(table_, *this, out); }
IOXType* Map::Copy() const { return Retain(const_cast<Map*>(this)); }
MapIterator* Map::Iterator() const { return impl::HashMap::EntryIter::Create(table_); }

// ---------------------------------------------------------------------------------------------
// MutableMap
// ---------------------------------------------------------------------------------------------

bool MutableMap::Equals(const IOXType* other) const { return TableEquals(table_, this, other); }
uint32_t MutableMap::Hash() const { return static_cast<uint32_t>(table_.Count()); }
void MutableMap::Describe(IOXStringAppender& out) const { DescribeTable(table_, *this, out); }
IOXType* MutableMap::Copy() const { return NewMap(this); }
MapIterator* MutableMap::Iterator() const { return impl::HashMap::EntryIter::Create(table_); }

IOXMutableMap* MutableMap::PutIfAbsent(IOXType* key, IOXType* value) {
  table_.PutIfAbsent(key, value);
  return this;
}

IOXMutableMap* MutableMap::Replace(IOXType* key, IOXType* value) {
  table_.Replace(key, value);
  return this;
}

IOXMutableMap* MutableMap::Put(IOXType* key, IOXType* value) {
  table_.Put(key, value);
  return this;
}

IOXMutableMap* MutableMap::Remove(const IOXType* key) {
  table_.Remove(key);
  return this;
}

IOXMutableMap* MutableMap::Clear() {
  table_.Clear();
  return this;
}

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

Map* NewMapFromArguments(int32_t count, IOXType* const* arguments) {
  int32_t pairs = 0;
  if (count >= 2 && arguments != nullptr && arguments[0] != nullptr && arguments[1] != nullptr) {
    int32_t rest = 0;
    while (2 + rest < count && arguments[2 + rest] != nullptr) ++rest;
    pairs = rest / 2 + 1;
  }
  Map* map = new Map(pairs);
  try {
    for (int32_t i = 0; i < pairs; ++i)
      map->table_.PutIfAbsent(arguments[2 * i], arguments[2 * i + 1]);
  } catch (...) {
    Release(map);
    throw;
  }
  return map;
}

Map* NewMap(std::nullptr_t) { return NewMapFromArguments(0, nullptr); }
Map* NewMap(AutoReleaseTag, std::nullptr_t) { return AutoRelease(NewMap(nullptr)); }

Map* NewMap(const IOXMap* map) {
  if (map == nullptr) base::ThrowNullPtr();
  const int32_t count = map->Count();
  Map* copy = new Map(count);
  try {
    if (const HashMap* table = TableOf(map)) {
      HashMap::Cursor cursor;
      for (int32_t i = 0; i < count && table->Advance(cursor); ++i)
        copy->table_.PutIfAbsent(cursor.entry->key, cursor.entry->value);
    } else {
      MapIterator* iterator = map->Iterator();
      IOXMap::Pair pair{};
      for (int32_t i = 0; i < count; ++i) {
        iterator->Next(pair);
        copy->table_.PutIfAbsent(pair.key, pair.value);
      }
    }
  } catch (...) {
    Release(copy);
    throw;
  }
  return copy;
}

Map* NewMap(AutoReleaseTag, const IOXMap* map) { return AutoRelease(NewMap(map)); }

MutableMap* NewMutableMap(int32_t expectedCount) {
  if (expectedCount < 0) base::ThrowIllegalArgument("size < 0");
  return new MutableMap(expectedCount);
}

MutableMap* NewMutableMap(AutoReleaseTag, int32_t expectedCount) {
  return AutoRelease(NewMutableMap(expectedCount));
}

}  // namespace oxcore::data
