// A map that keeps its entries in the order they were added, so that ncdump shows map entries
// in their wire order and `ncdump --encode` writes them in the order of the JSON text. Lookups
// go through a library map used as an index; the first value of a repeated key wins, as the
// serializer reads maps.
#pragma once

#include <cstdint>
#include <vector>

#include "oxcore/base/object.h"
#include "oxcore/data/map.h"

namespace oxtools {

class OrderedMap final : public oxcore::data::IOXMap {
 public:
  // An empty map with room reserved for `expected` entries (at most 1024 up front); autoreleased.
  static OrderedMap* Create(int32_t expected);

  // Adds the pair unless the key is present already (both retained).
  void PutIfAbsent(oxcore::IOXType* key, oxcore::IOXType* value);

  bool Equals(const oxcore::IOXType* other) const override;  // content, with any IOXMap
  uint32_t Hash() const override { return static_cast<uint32_t>(Count()); }
  oxcore::IOXType* Copy() const override;  // this map, retained
  int32_t Count() const override { return static_cast<int32_t>(keys_.size()); }
  oxcore::IOXType* Get(const oxcore::IOXType* key) const override { return index_->Get(key); }
  bool ContainsValue(const oxcore::IOXType* value) const override {
    return index_->ContainsValue(value);
  }
  class Iterator* Iterator() const override;  // in the order of addition; autoreleased

 private:
  explicit OrderedMap(oxcore::data::MutableMap* index) : index_(index) {}
  ~OrderedMap() override = default;

  oxcore::Ref<oxcore::data::MutableMap> index_;     // key -> value
  std::vector<oxcore::Ref<oxcore::IOXType>> keys_;  // the index's own key objects, in order
};

}  // namespace oxtools
