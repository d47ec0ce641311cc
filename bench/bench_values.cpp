// Collections: maps with string keys and list appends.
#include <vector>

#include "bench/loop.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"

namespace {

using namespace oxcore;

constexpr int kCount = 1000;

// `kCount` distinct heap-string keys "key-0" ... (owned by the holders).
std::vector<Ref<data::IOXString>> MakeKeys(const char* prefix) {
  std::vector<Ref<data::IOXString>> keys;
  keys.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    keys.push_back(Ref<data::IOXString>::Adopt(data::Format("%s-%d", prefix, i)));
  }
  return keys;
}

OXBENCH(MapPut, "Map/Put 1000 string keys into a new map", 300) {
  const std::vector<Ref<data::IOXString>> keys = MakeKeys("key");
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  loop.SetItemsPerOp(kCount, "puts");
  loop.Run([&] {
    data::MutableMap* map = data::NewMutableMap(0);
    for (const Ref<data::IOXString>& key : keys) map->Put(key.get(), value.get());
    oxbench::DoNotOptimize(map);
    Release(map);
  });
}

// Lookups with keys equal to, but not the same objects as, the stored ones.
OXBENCH(MapGet, "Map/Get 1000 string keys", 1000) {
  const std::vector<Ref<data::IOXString>> stored = MakeKeys("key");
  const std::vector<Ref<data::IOXString>> probes = MakeKeys("key");
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  Ref<data::MutableMap> map = Ref<data::MutableMap>::Adopt(data::NewMutableMap(0));
  for (const Ref<data::IOXString>& key : stored) map->Put(key.get(), value.get());
  for (const Ref<data::IOXString>& key : probes) {
    if (map->Get(key.get()) != value.get()) {
      loop.Fail("a key was not found");
      return;
    }
  }
  loop.ExpectAllocsPerOp(0);
  loop.SetItemsPerOp(kCount, "gets");
  loop.Run([&] {
    for (const Ref<data::IOXString>& key : probes) {
      IOXType* found = map->Get(key.get());
      oxbench::DoNotOptimize(found);
    }
  });
}

OXBENCH(ListAppend, "List/append 1000 to a new list", 1500) {
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  loop.SetItemsPerOp(kCount, "appends");
  loop.Run([&] {
    data::MutableList* list = data::NewMutableList(0);
    for (int i = 0; i < kCount; ++i) list->Add(value.get());
    oxbench::DoNotOptimize(list);
    Release(list);
  });
}

OXBENCH(ListGet, "List/Get 1000", 40000) {
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  Ref<data::MutableList> list = Ref<data::MutableList>::Adopt(data::NewMutableList(0));
  for (int i = 0; i < kCount; ++i) list->Add(value.get());
  loop.ExpectAllocsPerOp(0);
  loop.SetItemsPerOp(kCount, "gets");
  loop.Run([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      IOXType* element = list->Get(i);
      oxbench::DoNotOptimize(element);
    }
  });
}

}  // namespace
