// The comparators of the comparison table (rows.cpp): the same work as a library body, done with
// the standard library, plain C or the bare atomic instructions. Each body does per operation
// exactly what its library counterpart does, and names the same items.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/loop.h"

namespace {

// A counted word on the heap, as an object's count is.
struct Counted {
  // Starts at 1 for the owner, so a balanced add and sub goes from 1 to 2 and back and never
  // reaches zero.
  std::atomic<int32_t> count{1};
};

// Taking a reference needs no ordering, hence relaxed; giving one up uses acq_rel, as a count that
// guards destruction must. fetch_sub returns the value before the subtraction, so 1 would mean the
// last reference. With the owner's count in place it returns at least 2, and the branch only
// stands for the test a real release makes.
inline void AtomicPair(Counted* object) {
  object->count.fetch_add(1, std::memory_order_relaxed);
  if (object->count.fetch_sub(1, std::memory_order_acq_rel) == 1) oxbench::ClobberMemory();
}

OXBENCH(AtomicPair1, "Limit/atomic add+sub", 20000000) {
  std::unique_ptr<Counted> object = std::make_unique<Counted>();
  Counted* target = object.get();
  // Hands the pointer to the optimizer barrier, so the compiler cannot treat the counter as
  // private to this function and simplify the atomics.
  oxbench::DoNotOptimize(target);
  loop.SetNote("hardware floor of Retain+Release");
  loop.Run([target] { AtomicPair(target); });
}

OXBENCH(AtomicPair8, "Limit/atomic add+sub, 8 threads", 1000000) {
  std::unique_ptr<Counted> object = std::make_unique<Counted>();
  Counted* target = object.get();
  oxbench::DoNotOptimize(target);
  // All eight threads work on one counter, so the time includes their contention for it. The count
  // stays between 1 and 9, since each thread holds at most one extra reference.
  loop.RunThreads(8, [target] { AtomicPair(target); });
}

OXBENCH(SharedPtrCopy2, "std/shared_ptr copy+destroy, 2 threads", 5000000) {
  const std::shared_ptr<int> shared = std::make_shared<int>(1);
  // Capturing a pointer makes each operation copy the one shared_ptr above, so both threads update
  // the same reference count. That object outlives the run.
  const std::shared_ptr<int>* source = &shared;
  oxbench::DoNotOptimize(source);
  loop.RunThreads(2, [source] {
    std::shared_ptr<int> copy = *source;
    oxbench::DoNotOptimize(copy);
  });
}

constexpr int kObjects = 1000;

// What a pool does per object without the pool: the retain, one store, and later the release.
OXBENCH(StoreRelease, "Limit/retain+store, then release, 1000 objects", 20000) {
  std::unique_ptr<Counted> object = std::make_unique<Counted>();
  Counted* target = object.get();
  // Sized before the run, so the operation contains only stores into existing slots and no vector
  // growth.
  std::vector<Counted*> slots(kObjects);
  Counted** store = slots.data();
  oxbench::DoNotOptimize(target);
  loop.SetItemsPerOp(kObjects, "objects");
  loop.Run([target, store] {
    for (int i = 0; i < kObjects; ++i) {
      // Within one operation the count climbs from 1 to 1001 here, and the second loop brings it
      // back to 1, so operations do not affect each other.
      target->count.fetch_add(1, std::memory_order_relaxed);
      store[i] = target;
      oxbench::ClobberMemory();
    }
    for (int i = 0; i < kObjects; ++i) {
      if (store[i]->count.fetch_sub(1, std::memory_order_acq_rel) == 1) oxbench::ClobberMemory();
    }
  });
}

// A set as full as the literal cache typically is: the library's fixed names and messages.
std::unordered_set<std::string_view> LiteralSet(std::string_view wanted) {
  // The set holds views, not copies. The texts below are literals and live forever, but the
  // characters behind wanted must outlive the returned set.
  std::unordered_set<std::string_view> set;
  static const char* const kTexts[] = {"version",
                                       "protocol",
                                       "client-id",
                                       "pid",
                                       "QuitServer",
                                       "GetServerInfo",
                                       "progress",
                                       "errReason",
                                       "errWhy",
                                       "kUnknown",
                                       "US-ASCII",
                                       "UTF-8",
                                       "NUL",
                                       "USERPROFILE",
                                       "Index out of bounds %d  [%d:%d]",
                                       "Out of memory",
                                       "Iterator at end",
                                       "size < 0",
                                       "length < 0",
                                       "Invalid format spec",
                                       "decode failed",
                                       "<End Of File>"};
  for (const char* text : kTexts) set.insert(text);
  // Makes sure that the lookup is a hit. "taskname" becomes the 23rd entry; the message text is
  // already among the 22, so inserting it changes nothing.
  set.insert(wanted);
  return set;
}

void SetFind(oxbench::Loop& loop, const char* text) {
  const std::unordered_set<std::string_view> set = LiteralSet(text);
  const std::unordered_set<std::string_view>* table = &set;
  oxbench::DoNotOptimize(table);
  loop.Run([table, text] {
    // The view is made inside the lambda, so finding the length of the text counts as part of the
    // lookup.
    auto found = table->find(std::string_view(text));
    oxbench::DoNotOptimize(found);
  });
}

OXBENCH(SetFindKey, "std/unordered_set<string_view>::find key", 20000000) {
  static const char kKey[] = "taskname";
  SetFind(loop, kKey);
}

OXBENCH(SetFindMessage, "std/unordered_set<string_view>::find message text", 20000000) {
  static const char kMessage[] = "Index out of bounds %d  [%d:%d]";
  SetFind(loop, kMessage);
}

// "key-0", "key-1", ...: the keys of the map rows.
std::vector<std::u16string> Keys(int count) {
  std::vector<std::u16string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Large enough for any int: four characters of prefix, at most eleven for the number and the
    // terminator make 16.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "key-%d", i);
    // The iterator range widens each char to one char16_t, which is right because the text is pure
    // ASCII. n does not count the terminator, so that stays out of the key.
    keys.emplace_back(text, text + n);
  }
  return keys;
}

void MapFind(oxbench::Loop& loop, int count) {
  const std::vector<std::u16string> stored = Keys(count);
  const std::vector<std::u16string> probes = Keys(count);  // equal keys, other objects
  std::unordered_map<std::u16string, int> map;
  for (const std::u16string& key : stored) map.emplace(key, 1234);
  loop.SetItemsPerOp(count, "gets");
  loop.Run([&] {
    for (const std::u16string& key : probes) {
      auto found = map.find(key);
      oxbench::DoNotOptimize(found);
    }
  });
}

OXBENCH(MapFind10, "std/unordered_map<u16string,int>::find, 10 keys", 2000000) {
  MapFind(loop, 10);
}
OXBENCH(MapFind1000, "std/unordered_map<u16string,int>::find, 1000 keys", 20000) {
  MapFind(loop, 1000);
}
// Even 60 operations make six million finds, 60 * 100000.
OXBENCH(MapFind100000, "std/unordered_map<u16string,int>::find, 100000 keys", 60) {
  MapFind(loop, 100000);
}

OXBENCH(MapEmplace, "std/unordered_map<u16string,int>::emplace 1000 into a new map", 3000) {
  const std::vector<std::u16string> keys = Keys(1000);
  loop.SetItemsPerOp(1000, "puts");
  loop.Run([&] {
    // Starts without a reserve, so rehashing, the copies of the keys and the map's destruction all
    // belong to the time.
    std::unordered_map<std::u16string, int> map;
    for (const std::u16string& key : keys) map.emplace(key, 1234);
    oxbench::DoNotOptimize(map);
  });
}

constexpr int kUnits = 1000;

OXBENCH(PushBack, "std/u16string::push_back", 40000) {
  loop.SetItemsPerOp(kUnits, "units");
  loop.Run([] {
    // A new, empty string per operation, so the reallocations on the way to 1000 units are timed
    // along with the appends.
    std::u16string text;
    for (int i = 0; i < kUnits; ++i) {
      text.push_back(static_cast<char16_t>(u'a' + (i & 15)));
      oxbench::ClobberMemory();
    }
    oxbench::DoNotOptimize(text.data());
  });
}

OXBENCH(Snprintf, "C/snprintf \"%d \"", 5000000) {
  char buffer[64];
  char* out = buffer;
  int32_t value = 0;
  loop.Run([out, &value] {
    const int n = std::snprintf(out, 64, "%d ", value);
    oxbench::DoNotOptimize(n);
    oxbench::ClobberMemory();
    // The same start and step as in the AppendFormat body, so both format the same sequence of
    // numbers: 0, 12345, 98760 and so on.
    value = static_cast<int32_t>(static_cast<uint32_t>(value) * 7u + 12345u);  // all lengths
  });
}

}  // namespace

namespace {

// memcpy of a data value's bytes into a sink, the floor of writing or reading them.
void Memcpy(oxbench::Loop& loop, std::size_t size) {
  std::vector<uint8_t> source(size);
  // The shifted term keeps the pattern from repeating every 256 bytes: index 0 gives 0, while
  // index 256 gives 1792 + 1, which is 1 as a byte.
  for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::vector<uint8_t> sink(size);
  uint8_t* to = sink.data();
  const uint8_t* from = source.data();
  loop.SetBytesPerOp(static_cast<double>(size));
  // Counting in KiB puts all sizes on one scale: 64 KiB is 64 items and 1 MiB is 1024.
  loop.SetItemsPerOp(static_cast<double>(size) / 1024.0, "KiB");
  loop.Run([to, from, size] {
    std::memcpy(to, from, size);
    oxbench::ClobberMemory();
  });
}

OXBENCH(Memcpy1K, "C/memcpy 1 KiB", 5000000) { Memcpy(loop, 1024); }
OXBENCH(Memcpy64K, "C/memcpy 64 KiB", 100000) { Memcpy(loop, 64 * 1024); }
OXBENCH(Memcpy1M, "C/memcpy 1 MiB", 4000) { Memcpy(loop, 1024 * 1024); }
OXBENCH(Memcpy16M, "C/memcpy 16 MiB", 200) { Memcpy(loop, 16 * 1024 * 1024); }

}  // namespace
