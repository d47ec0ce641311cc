// The iterator of the hash table (impl/hash_map.h): it implements the map interface's nested
// Iterator (data/map.h), which is what Map::Iterator and MutableMap::Iterator hand out.
#pragma once

#include "oxcore/data/map.h"
#include "oxcore/impl/hash_map.h"

namespace oxcore::impl {

// Walks a table in iteration order. The table is borrowed: the iterator must not outlive its map,
// and the map must not change while the iterator is in use.
class HashMap::EntryIter final : public data::IOXMap::Iterator {
 public:
  // A new iterator over `table`, already on its first entry (if any), autoreleased.
  static EntryIter* Create(const HashMap& table);

  bool HasNext() const override { return cursor_.entry != nullptr; }
  // Writes the current entry's key and value (borrowed) and advances; past the end raises
  // OXIllegalState "Iterator at end".
  void Next(Pair& pair) override;

 private:
  explicit EntryIter(const HashMap& table) noexcept;

  const HashMap* table_;  // borrowed
  Cursor cursor_;
};

}  // namespace oxcore::impl
