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

// Times maps and lists with heap-string keys and a single number object as the value. MakeKeys
// returns owning references, and the bodies keep them alive during the run because Put and Get
// receive raw pointers. The bodies that fill a container make and release a new one in each
// operation, while the lookup bodies fill it once and time only the reads. One operation covers
// many calls, so each body passes its item count to SetItemsPerOp.
constexpr int kCount = 1000;

// `count` distinct heap-string keys "key-0" ... (owned by the holders).
std::vector<Ref<data::IOXString>> MakeKeys(const char* prefix, int count = kCount) {
  std::vector<Ref<data::IOXString>> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Adopt takes over the reference that Format returns, so the vector's destruction is what
    // releases the key.
    keys.push_back(Ref<data::IOXString>::Adopt(data::Format("%s-%d", prefix, i)));
  }
  return keys;
}

OXBENCH(MapPut, "Map/Put 1000 string keys into a new map", 300) {
  const std::vector<Ref<data::IOXString>> keys = MakeKeys("key");
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  loop.SetItemsPerOp(kCount, "puts");
  loop.Run([&] {
    // Created inside the lambda, so any growth while the keys go in is timed, and so is the
    // release of the full map.
    data::MutableMap* map = data::NewMutableMap(0);
    for (const Ref<data::IOXString>& key : keys) map->Put(key.get(), value.get());
    oxbench::DoNotOptimize(map);
    Release(map);
  });
}

// Lookups with keys equal to, but not the same objects as, the stored ones. `fixed` looks up in
// the immutable copy of the map instead.
void MapGet(oxbench::Loop& loop, int count, bool fixed) {
  const std::vector<Ref<data::IOXString>> stored = MakeKeys("key", count);
  const std::vector<Ref<data::IOXString>> probes = MakeKeys("key", count);
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  Ref<data::MutableMap> map = Ref<data::MutableMap>::Adopt(data::NewMutableMap(0));
  for (const Ref<data::IOXString>& key : stored) map->Put(key.get(), value.get());
  // Declared outside the branch because target is a raw pointer into it and is used until the run
  // ends.
  Ref<data::IOXMap> copy;
  if (fixed) copy = Ref<data::IOXMap>::Adopt(data::NewMap(map.get()));
  const data::IOXMap* target = fixed ? copy.get() : static_cast<const data::IOXMap*>(map.get());
  for (const Ref<data::IOXString>& key : probes) {
    // Compares pointers, not numbers: the map must give back the very object that was put in. All
    // probes are checked before timing starts.
    if (target->Get(key.get()) != value.get()) {
      loop.Fail("a key was not found");
      return;
    }
  }
  loop.ExpectAllocsPerOp(0);
  loop.SetItemsPerOp(count, "gets");
  loop.Run([&probes, target] {
    for (const Ref<data::IOXString>& key : probes) {
      IOXType* found = target->Get(key.get());
      oxbench::DoNotOptimize(found);
    }
  });
}

// The iteration counts of the three mutable-map rows keep the total at one million gets: 10 *
// 100000, 1000 * 1000 and 100000 * 10.
OXBENCH(MapGet10, "Map/Get 10 string keys", 100000) { MapGet(loop, 10, false); }
OXBENCH(MapGet1000, "Map/Get 1000 string keys", 1000) { MapGet(loop, 1000, false); }
OXBENCH(MapGet100000, "Map/Get 100000 string keys", 10) { MapGet(loop, 100000, false); }
OXBENCH(FixedMapGet1000, "Map/Map::Get 1000 string keys", 1000) { MapGet(loop, 1000, true); }

OXBENCH(ListAppend, "List/append 1000 to a new list", 1500) {
  Ref<data::Int> value = Ref<data::Int>::Adopt(data::NewInt(int32_t{1234}));
  loop.SetItemsPerOp(kCount, "appends");
  loop.Run([&] {
    data::MutableList* list = data::NewMutableList(0);
    // The same object is appended each time, so creating numbers is not part of the measured work.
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
