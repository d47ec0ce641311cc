#include "tools/common/ordered_map.h"

#include <algorithm>

#include "oxcore/base/exception.h"

namespace oxtools {

using namespace oxcore;

namespace {

class OrderedIterator final : public data::MapIterator {
 public:
  explicit OrderedIterator(const OrderedMap* map) : map_(const_cast<OrderedMap*>(map)) {}
  bool HasNext() const override { return next_ < map_->Count(); }
  void Next(Pair& pair) override;

  // Set by OrderedMap, which owns the keys this iterator hands out.
  const std::vector<Ref<IOXType>>* keys = nullptr;

 private:
  ~OrderedIterator() override = default;
  Ref<OrderedMap> map_;
  int32_t next_ = 0;
};

void OrderedIterator::Next(Pair& pair) {
  if (!HasNext()) base::ThrowIllegalState("Iterator at end");
  pair.key = (*keys)[static_cast<size_t>(next_++)].get();
  pair.value = map_->Get(pair.key);
}

}  // namespace

OrderedMap* OrderedMap::Create(int32_t expected) {
  data::MutableMap* index = data::NewMutableMap(kAutoRelease, std::min(expected, int32_t{1024}));
  return AutoRelease(new OrderedMap(index));
}

void OrderedMap::PutIfAbsent(IOXType* key, IOXType* value) {
  if (key == nullptr) base::ThrowNullPtr();
  if (index_->Get(key) != nullptr) return;
  const int32_t before = index_->Count();
  index_->PutIfAbsent(key, value);
  if (index_->Count() == before) return;
  keys_.emplace_back(key);
}

bool OrderedMap::Equals(const IOXType* other) const {
  if (other == this) return true;
  const auto* map = dynamic_cast<const data::IOXMap*>(other);
  return map != nullptr && map->Equals(index_.get());
}

IOXType* OrderedMap::Copy() const { return Retain(const_cast<OrderedMap*>(this)); }

class data::IOXMap::Iterator* OrderedMap::Iterator() const {
  auto* iterator = new OrderedIterator(this);
  iterator->keys = &keys_;
  return AutoRelease(iterator);
}

}  // namespace oxtools
