/*
 * Pins down the hash table behind Map and MutableMap: sizing, growth, ownership, equality and
 * above all the order in which pairs come out. Tests put pairs in, read keys or values back
 * through the map's own iterator, and compare them with fixed lists or with OrderModel, which
 * follows the same rules in simple containers. The later tests give thousands of keys one hash, so
 * that they share a single chain, and check that order, lookup and removal still hold there. The
 * last one decodes such a map from bytes under a time bound.
 */
#include "oxcore/data/map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/hash_map.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/sys_support.h"

namespace oxcore::data {
namespace {

using systest::DefaultDescriptionOf;
using systest::DescriptionOf;
using systest::MessageOf;

using impl::MixHash;

// The keys (or the values) of a map in iteration order, as their descriptions.
std::vector<std::string> DescriptionsOf(const IOXMap* map, bool values) {
  std::vector<std::string> descriptions;
  // HasNext has to be asked before each step, because Next throws at the end. Next fills the pair
  // in place, so one pair serves the whole walk.
  MapIterator* iterator = map->Iterator();
  IOXMap::Pair pair{};
  while (iterator->HasNext()) {
    iterator->Next(pair);
    descriptions.push_back(DescriptionOf(values ? pair.value : pair.key));
  }
  return descriptions;
}
std::vector<std::string> KeysOf(const IOXMap* map) { return DescriptionsOf(map, false); }
std::vector<std::string> ValuesOf(const IOXMap* map) { return DescriptionsOf(map, true); }

// An independent model of the table's order: vectors of key hashes per bucket, new keys at the
// front, doubling at count >= 0.75 of the buckets, old buckets walked in order on a rehash.
class OrderModel {
 public:
  explicit OrderModel(int32_t expected) {
    // The smallest power of two, from 8 up, that holds the expected count at three quarters full.
    // For 6 the quotient is exactly 8 and 8 buckets do; for 7 it is 9.33, cut to 9, which needs
    // 16.
    size_t n = 8;
    while (static_cast<double>(n) < static_cast<int64_t>(expected / 0.75)) n *= 2;
    buckets_.assign(n, {});
  }
  // `label` names the key in Order (its hash when empty), so that keys of one hash can be told.
  void Insert(uint32_t hash, const std::string& label = "") {
    // Checked before the new key goes in: 8 buckets take six keys, and the seventh doubles the
    // table first and then lands in the larger one.
    if (count_ >= static_cast<int32_t>(buckets_.size() * 3 / 4)) {
      std::vector<std::deque<Key>> grown(buckets_.size() * 2);
      for (const auto& bucket : buckets_)
        for (const Key& h : bucket) {
          // The bucket count is a power of two, so the mask keeps the low bits of the mixed hash
          // and picks a valid index.
          auto& target = grown[MixHash(h.first) & (grown.size() - 1)];
          // Walking a chain from its front while pushing to the front of the new one reverses keys
          // that stay together: c, b, a becomes a, b, c.
          target.push_front(h);
        }
      buckets_.swap(grown);
    }
    auto& bucket = buckets_[MixHash(hash) & (buckets_.size() - 1)];
    // Without a label the hash in decimal stands for the key. That matches the description of a
    // non-negative Int key, whose hash is its value.
    bucket.push_front(Key{hash, label.empty() ? std::to_string(hash) : label});
    // Each call counts as a new key, so callers must not insert a key twice; the model does not
    // look for an existing one.
    ++count_;
  }
  // Buckets from 0 upward, each from its front: the order in which the map's iterator is expected
  // to deliver keys.
  std::vector<std::string> Order() const {
    std::vector<std::string> order;
    for (const auto& bucket : buckets_)
      for (const Key& h : bucket) order.push_back(h.second);
    return order;
  }
  int32_t BucketCount() const { return static_cast<int32_t>(buckets_.size()); }

 private:
  using Key = std::pair<uint32_t, std::string>;
  // Deques, because new keys go to the front.
  std::vector<std::deque<Key>> buckets_;
  int32_t count_ = 0;
};

// Gives each test its own autorelease pool, since nearly all maps, keys and values here are
// autoreleased.
class MapTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(MapTest, MixHashReferenceValues) {
  struct Case {
    uint32_t hash;
    uint32_t mixed;
  };
  // Worked out independently from the four add/shift/xor steps.
  const Case cases[] = {{0, 4286836480u}, {1, 4286828263u}, {3, 4286810836u}, {0xFFFFFFFFu, 8662u}};
  for (const Case& c : cases) EXPECT_EQ(MixHash(c.hash), c.mixed) << "hash " << c.hash;
  static_assert(MixHash(0) == 4286836480u, "usable in constant expressions");
}

TEST_F(MapTest, TableSizing) {
  struct Case {
    int32_t expected;
    int32_t buckets;
  };
  // The rows pair the largest count that fits a size with the next one: 48 / 0.75 is exactly 64,
  // while 49 gives 65.33, cut to 65, and needs 128.
  const Case cases[] = {{0, 8},   {1, 8},   {6, 8},   {7, 16},  {12, 16},
                        {13, 32}, {24, 32}, {25, 64}, {48, 64}, {49, 128}};
  for (const Case& c : cases) {
    EXPECT_EQ(NewMutableMap(kAutoRelease, c.expected)->BucketCount(), c.buckets)
        << "expected count " << c.expected;
  }
  EXPECT_EQ(MessageOf<base::OXIllegalArgument>([] { NewMutableMap(-1); }), "size < 0");
  EXPECT_EQ(MessageOf<base::OXIllegalArgument>([] { NewMutableMap(kAutoRelease, -1); }),
            "size < 0");
}

TEST_F(MapTest, GrowsAtTheSeventhAndThirteenthKey) {
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  for (int32_t key = 100; key < 100 + 13; ++key) {
    map->Put(NewInt(kAutoRelease, key), Nil::Instance());
    const int32_t count = map->Count();
    // Six keys are three quarters of 8 buckets and twelve are three quarters of 16, so the growth
    // comes with the seventh and the thirteenth key.
    const int32_t expected = count <= 6 ? 8 : count <= 12 ? 16 : 32;
    EXPECT_EQ(map->BucketCount(), expected) << "after key " << count;
  }
  map->Clear();
  EXPECT_EQ(map->Count(), 0);
  EXPECT_EQ(map->BucketCount(), 32) << "Clear keeps the buckets";
  EXPECT_FALSE(map->Iterator()->HasNext());

  // Seven key and value pairs in turn, followed by the null that ends them. Seven pairs need 16
  // buckets.
  IOXType* args[15];
  for (int i = 0; i < 14; ++i) args[i] = NewInt(kAutoRelease, 1000 + i);
  args[14] = nullptr;
  Map* seven = NewMapFromArguments(15, args);
  EXPECT_EQ(seven->Count(), 7);
  EXPECT_EQ(seven->BucketCount(), 16);
  Release(seven);
}

TEST_F(MapTest, PutReplacePutIfAbsentOwnership) {
  // The test holds exactly one reference to each object, so anything above 1 belongs to the map.
  Ref<Int> key = Ref<Int>::Adopt(NewInt(1000));
  Ref<Int> equalKey = Ref<Int>::Adopt(NewInt(1000));
  Ref<Int> first = Ref<Int>::Adopt(NewInt(2000));
  Ref<Int> second = Ref<Int>::Adopt(NewInt(3000));
  {
    Ref<MutableMap> map = Ref<MutableMap>::Adopt(NewMutableMap(0));
    map->PutIfAbsent(key, first);
    EXPECT_EQ(key->RefCount(), 2);
    EXPECT_EQ(first->RefCount(), 2);

    // The key is present under an equal object, so the map takes neither argument and both counts
    // stay at 1.
    map->PutIfAbsent(equalKey, second);
    EXPECT_EQ(map->Get(key), first.get()) << "the first value wins";
    EXPECT_EQ(second->RefCount(), 1);
    EXPECT_EQ(equalKey->RefCount(), 1);

    map->Put(equalKey, second);
    EXPECT_EQ(map->Count(), 1);
    EXPECT_EQ(map->Get(key), second.get());
    EXPECT_EQ(first->RefCount(), 1) << "the replaced value is released";
    EXPECT_EQ(second->RefCount(), 2);
    EXPECT_EQ(equalKey->RefCount(), 1) << "Put keeps the key of the first insertion";
    MapIterator* iterator = map->Iterator();
    IOXMap::Pair pair{};
    iterator->Next(pair);
    EXPECT_EQ(pair.key, key.get());

    // Storing the value that is already there has to leave its count as it was: one reference for
    // the test and one for the map.
    map->Put(key, second);  // the value the key already has
    EXPECT_EQ(second->RefCount(), 2);
    EXPECT_EQ(map->Get(key), second.get());

    map->Replace(key, first);
    EXPECT_EQ(map->Get(key), first.get());
    EXPECT_EQ(first->RefCount(), 2);
    EXPECT_EQ(second->RefCount(), 1);

    Ref<Int> missing = Ref<Int>::Adopt(NewInt(4000));
    // Replace writes only to a key that exists and Remove ignores an absent one, so neither adds a
    // pair or keeps a reference.
    map->Replace(missing, second);
    map->Remove(missing);
    EXPECT_EQ(map->Count(), 1);
    EXPECT_EQ(map->Get(missing), nullptr);
    EXPECT_EQ(missing->RefCount(), 1);
    EXPECT_EQ(second->RefCount(), 1);

    // A null value is stored as a real pair. Get answers null for it just as for an absent key, so
    // here Count is what tells the two apart.
    map->Put(missing, nullptr);
    EXPECT_EQ(map->Count(), 2);
    EXPECT_EQ(map->Get(missing), nullptr);
    EXPECT_EQ(missing->RefCount(), 2);
    // The key passed in is merely equal; the reference that is dropped is the one to the key
    // object stored at insertion.
    map->Remove(NewInt(kAutoRelease, 4000));
    EXPECT_EQ(missing->RefCount(), 1) << "Remove releases the key";
    EXPECT_EQ(map->Count(), 1);
  }
  EXPECT_EQ(key->RefCount(), 1) << "destroying the map released its key";
  EXPECT_EQ(first->RefCount(), 1) << "and its value";
}

TEST_F(MapTest, ClearAndRemoveReleaseEverything) {
  Ref<Int> value = Ref<Int>::Adopt(NewInt(5000));
  Ref<MutableMap> map = Ref<MutableMap>::Adopt(NewMutableMap(0));
  for (int32_t key = 0; key < 20; ++key) map->Put(NewInt(kAutoRelease, key + 100), value);
  // One reference from the test and twenty from the map. Ten removals leave 11 and Clear leaves 1.
  EXPECT_EQ(value->RefCount(), 21);
  for (int32_t key = 0; key < 10; ++key) map->Remove(NewInt(kAutoRelease, key + 100));
  EXPECT_EQ(map->Count(), 10);
  EXPECT_EQ(value->RefCount(), 11);
  map->Clear();
  EXPECT_EQ(map->Count(), 0);
  EXPECT_EQ(value->RefCount(), 1);
  // Key 115 was not among the ten removed, so it was still present until Clear.
  EXPECT_EQ(map->Get(NewInt(kAutoRelease, 115)), nullptr);
}

TEST_F(MapTest, NullKeysAndValues) {
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  // A lookup accepts a null key and finds nothing, whereas the four calls that change the map
  // throw.
  EXPECT_EQ(map->Get(nullptr), nullptr);
  EXPECT_EQ(MessageOf<base::OXNullPtr>([&] { map->Put(nullptr, Nil::Instance()); }), "");
  EXPECT_EQ(MessageOf<base::OXNullPtr>([&] { map->PutIfAbsent(nullptr, nullptr); }), "");
  EXPECT_EQ(MessageOf<base::OXNullPtr>([&] { map->Replace(nullptr, nullptr); }), "");
  EXPECT_EQ(MessageOf<base::OXNullPtr>([&] { map->Remove(nullptr); }), "");
  EXPECT_EQ(map->Count(), 0);

  map->Put(Literal("a"), nullptr);
  EXPECT_TRUE(map->ContainsValue(nullptr));
  // Nil is an object of its own and not the same as a null value.
  EXPECT_FALSE(map->ContainsValue(Nil::Instance()));
  // A null value matches a null value under the same key, never a missing key.
  Map* other = NewMap(kAutoRelease, Literal("b"), Nil::Instance(), nullptr);
  MutableMap* nullUnderB = NewMutableMap(kAutoRelease, 0);
  nullUnderB->Put(Literal("b"), nullptr);
  EXPECT_FALSE(map->Equals(other));
  // Both maps hold one pair, and asking this one for "b" gives null, the same as the value stored
  // there. Comparing looked-up values alone would call them equal; the missing key has to be
  // noticed.
  EXPECT_FALSE(map->Equals(nullUnderB));
  MutableMap* same = NewMutableMap(kAutoRelease, 0);
  same->Put(Literal("a"), nullptr);
  EXPECT_TRUE(map->Equals(same));
}

TEST_F(MapTest, CloningKeysAreSnapshotted) {
  MutableList* listKey = NewMutableList(kAutoRelease, 0);
  listKey->Add(NewInt(kAutoRelease, 1))->Add(NewInt(kAutoRelease, 2));
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  map->Put(listKey, Literal("value"));
  // The remaining reference is the pool's. Had the map kept the list itself, a later Add would
  // change its hash from 2 to 3 and the key could no longer be found in its bucket.
  EXPECT_EQ(listKey->RefCount(), 1) << "a mutable key is copied, not retained";

  MapIterator* iterator = map->Iterator();
  IOXMap::Pair pair{};
  iterator->Next(pair);
  EXPECT_NE(pair.key, listKey);
  EXPECT_NE(dynamic_cast<List*>(pair.key), nullptr) << "stored as an immutable List";

  listKey->Add(NewInt(kAutoRelease, 3));
  // The list now holds 1, 2 and 3, while the stored key still holds 1 and 2.
  EXPECT_EQ(map->Get(listKey), nullptr) << "the changed list is another key";
  IOXType* original[] = {NewInt(kAutoRelease, 1), NewInt(kAutoRelease, 2)};
  // Values are compared by pointer here, which counts on Literal giving one object for the same
  // text.
  EXPECT_EQ(map->Get(NewList(kAutoRelease, 2, original)), Literal("value"));

  // An immutable string key is its own copy: retained once more.
  UTF16String* text = NewString(kAutoRelease, u"key");
  // Read before the Put, so the check measures just the reference that the map adds.
  const int32_t before = text->RefCount();
  map->Put(text, Nil::Instance());
  EXPECT_EQ(text->RefCount(), before + 1);
  EXPECT_EQ(map->Get(Literal("key")), Nil::Instance());
}

TEST_F(MapTest, EqualNumbersOfDifferentKindsAreOneKey) {
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  map->Put(NewInt(kAutoRelease, 1), Literal("int"));
  map->Put(NewDouble(kAutoRelease, 1.0), Literal("double"));
  map->Put(NewUint(kAutoRelease, uint32_t{1}), Literal("uint"));
  // An Int, a Double and a Uint of the same value hash alike and compare equal, so the later two
  // calls replace the value under the first key.
  EXPECT_EQ(map->Count(), 1);
  EXPECT_EQ(map->Get(NewInt(kAutoRelease, 1)), Literal("uint"));

  // 2 to the power of 32 is exact as a double, so both kinds meet again as one key, apart from the
  // key 1.
  map->Put(NewInt(kAutoRelease, int64_t{1} << 32), Literal("big int"));
  map->Put(NewDouble(kAutoRelease, 4294967296.0), Literal("big double"));
  EXPECT_EQ(map->Count(), 2);
  EXPECT_EQ(map->Get(NewInt(kAutoRelease, int64_t{1} << 32)), Literal("big double"));

  EXPECT_TRUE(map->ContainsValue(Literal("uint")));
  EXPECT_FALSE(map->ContainsValue(Literal("int")));
}

TEST_F(MapTest, IterationYieldsEveryPairOnce) {
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  for (int32_t key = 0; key < 30; ++key) map->Put(NewInt(kAutoRelease, key * 7), Nil::Instance());
  MapIterator* iterator = map->Iterator();
  IOXMap::Pair pair{};
  int32_t visited = 0;
  int64_t sum = 0;
  while (iterator->HasNext()) {
    iterator->Next(pair);
    EXPECT_EQ(pair.value, Nil::Instance());
    // The count and the sum work together: a pair visited twice in place of another would keep the
    // count at 30 but change the sum.
    sum += Cast<IOXNumber>(pair.key)->Int64Value();
    ++visited;
  }
  EXPECT_EQ(visited, 30);
  EXPECT_EQ(sum, 7 * (29 * 30 / 2));
  EXPECT_EQ(MessageOf<base::OXIllegalState>([&] { iterator->Next(pair); }), "Iterator at end");

  EXPECT_FALSE(NewMutableMap(kAutoRelease, 0)->Iterator()->HasNext());
  // A leading null ends the argument list at once and gives an empty Map, whose iterator behaves
  // like that of an empty MutableMap.
  EXPECT_FALSE(NewMap(kAutoRelease, nullptr)->Iterator()->HasNext());
  EXPECT_EQ(MessageOf<base::OXIllegalState>(
                [&] { NewMap(kAutoRelease, nullptr)->Iterator()->Next(pair); }),
            "Iterator at end");
}

TEST_F(MapTest, CollidingKeysIterateNewestFirstAndReverseOnRehash) {
  // Three Int keys (an Int hashes to its value) sharing a bucket of both the 8- and the 16-bucket
  // table, found from MixHash alone.
  std::vector<int32_t> colliding;
  // Keys that agree in the low four bits also agree in the low three, so they share a bucket
  // before and after the table doubles from 8 to 16.
  const uint32_t target = MixHash(100) & 15;
  for (int32_t k = 100; colliding.size() < 3; ++k)
    if ((MixHash(static_cast<uint32_t>(k)) & 15) == target) colliding.push_back(k);

  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  for (int32_t k : colliding) map->Put(NewInt(kAutoRelease, k), Nil::Instance());
  const std::string a = std::to_string(colliding[0]), b = std::to_string(colliding[1]),
                    c = std::to_string(colliding[2]);
  EXPECT_EQ(KeysOf(map), (std::vector<std::string>{c, b, a}));

  // Four more keys from other buckets: the seventh insertion doubles the table first.
  std::vector<int32_t> others;
  // These must stay out of the shared bucket, or they would mix into the chain whose reversal is
  // being checked.
  for (int32_t k = 1; others.size() < 4; ++k)
    if ((MixHash(static_cast<uint32_t>(k)) & 15) != target) others.push_back(k);
  for (int32_t k : others) map->Put(NewInt(kAutoRelease, k), Nil::Instance());
  ASSERT_EQ(map->BucketCount(), 16);

  std::vector<std::string> trio;
  // Keeps just the three colliding keys, since the other four come out somewhere around them.
  for (const std::string& key : KeysOf(map))
    if (key == a || key == b || key == c) trio.push_back(key);
  EXPECT_EQ(trio, (std::vector<std::string>{a, b, c})) << "the rehash reversed the chain";

  OrderModel model(0);
  for (int32_t k : colliding) model.Insert(static_cast<uint32_t>(k));
  for (int32_t k : others) model.Insert(static_cast<uint32_t>(k));
  EXPECT_EQ(KeysOf(map), model.Order());
}

TEST_F(MapTest, OrderMatchesTheModelThroughSeveralRehashes) {
  // Thirty distinct keys, so the table doubles at the seventh, the thirteenth and the twenty-fifth
  // and ends at 64 buckets.
  const int32_t keys[] = {17, 3,   250, 99,  4,   1000, 77,   5,    31,   8,
                          64, 12,  900, 45,  2,   600,  13,   21,   34,   55,
                          89, 144, 233, 377, 610, 987,  1597, 2584, 4181, 6765};
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  OrderModel model(0);
  for (int32_t k : keys) {
    map->Put(NewInt(kAutoRelease, k), Nil::Instance());
    model.Insert(static_cast<uint32_t>(k));
    // Compared after each insertion and stopping at the first mismatch, so a failure names the key
    // that caused it.
    ASSERT_EQ(KeysOf(map), model.Order()) << "after inserting " << k;
  }
  EXPECT_EQ(map->BucketCount(), model.BucketCount());
  EXPECT_EQ(map->BucketCount(), 64);
}

TEST_F(MapTest, HandshakeKeysTravelInAFixedOrder) {
  // The string hashes of the keys, and the bucket each takes in an 8-bucket table:
  // "version" 1561319821 -> 0, "protocol" 788854394 -> 4, "client-id" 1183165058 -> 0,
  // "pid" 525135168 -> 4. Newest first within a bucket.
  struct Key {
    const char* text;
    uint32_t hash;
    uint32_t bucket;
  };
  const Key keys[] = {{"version", 1561319821u, 0},
                      {"protocol", 788854394u, 4},
                      {"client-id", 1183165058u, 0},
                      {"pid", 525135168u, 4}};
  for (const Key& key : keys) {
    IOXString* literal =
        Literal(key.text, static_cast<int32_t>(std::char_traits<char>::length(key.text)));
    EXPECT_EQ(literal->Hash(), key.hash) << key.text;
    EXPECT_EQ(MixHash(key.hash) & 7, key.bucket) << key.text;
  }
  // Bucket 0 is walked before bucket 4, and within each the later key comes first. A change to the
  // string hash, the mixing or the chain order would show up here.
  const std::vector<std::string> expected = {"client-id", "version", "pid", "protocol"};

  MutableMap* mutableMap = NewMutableMap(kAutoRelease, 0);
  mutableMap->Put(Literal("version"), NewInt(kAutoRelease, 300));
  mutableMap->Put(Literal("protocol"), NewInt(kAutoRelease, 300));
  mutableMap->Put(Literal("client-id"), NewString(kAutoRelease, u"tool.exe-1234"));
  mutableMap->Put(Literal("pid"), NewInt(kAutoRelease, 1234));
  EXPECT_EQ(KeysOf(mutableMap), expected);

  // Pairs are given as alternating keys and values up to a null. They go in one after another, so
  // the order is the same as after four calls to Put.
  Map* map = NewMap(kAutoRelease, Literal("version"), NewInt(kAutoRelease, 300),
                    Literal("protocol"), NewInt(kAutoRelease, 300), Literal("client-id"),
                    NewString(kAutoRelease, u"tool.exe-1234"), Literal("pid"),
                    NewInt(kAutoRelease, 1234), nullptr);
  EXPECT_EQ(map->BucketCount(), 8);
  EXPECT_EQ(KeysOf(map), expected);
  EXPECT_TRUE(map->Equals(mutableMap));
  // A copy adds the pairs in the source's order, so each bucket's chain comes out reversed.
  EXPECT_EQ(KeysOf(NewMap(kAutoRelease, mutableMap)),
            (std::vector<std::string>{"version", "client-id", "protocol", "pid"}));
}

TEST_F(MapTest, NewMapArgumentForms) {
  IOXString* k1 = Literal("k1");
  IOXString* k2 = Literal("k2");
  Int* v1 = NewInt(kAutoRelease, 100);
  Int* v2 = NewInt(kAutoRelease, 200);
  struct Case {
    const char* name;
    Map* map;
    int32_t count;
    IOXType* valueOfK1;
  };
  // Reading stops at the first null, whether it stands for a key or a value, and what follows is
  // ignored. A key left without a value is dropped. A repeated key keeps its first value, unlike
  // with Put, so the fifth row gives v1.
  const Case cases[] = {
      {"two pairs", NewMap(kAutoRelease, k1, v1, k2, v2, nullptr), 2, v1},
      {"key without value", NewMap(kAutoRelease, k1, v1, k2, nullptr), 1, v1},
      {"no terminator needed", NewMap(kAutoRelease, k1, v1), 1, v1},
      {"null first key", NewMap(kAutoRelease, nullptr, v1, k2, v2, nullptr), 0, nullptr},
      {"null first value", NewMap(kAutoRelease, k1, nullptr, k2, v2, nullptr), 0, nullptr},
      {"repeated key", NewMap(kAutoRelease, k1, v1, k1, v2, nullptr), 1, v1},
      {"stops at the first null", NewMap(kAutoRelease, k1, v1, nullptr, k2, v2), 1, v1},
      {"nullptr alone", NewMap(kAutoRelease, nullptr), 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.map->Count(), c.count) << c.name;
    EXPECT_EQ(c.map->Get(k1), c.valueOfK1) << c.name;
  }
  Int* fresh = NewInt(kAutoRelease, 300);
  Map* owned = NewMap(k1, fresh, nullptr);
  EXPECT_EQ(owned->RefCount(), 1);
  // One reference is the pool's and one the map's. This form returns a map that the caller owns,
  // so the Release below destroys it and gives the value back.
  EXPECT_EQ(fresh->RefCount(), 2);
  Release(owned);
  EXPECT_EQ(fresh->RefCount(), 1);
  // The cast selects the form that copies a map; there a null source throws, while a bare null
  // argument in the pair form means an empty map.
  EXPECT_EQ(MessageOf<base::OXNullPtr>([] { NewMap(static_cast<const IOXMap*>(nullptr)); }), "");
}

TEST_F(MapTest, CopySemantics) {
  Map* fixed = NewMap(kAutoRelease, Literal("a"), NewInt(kAutoRelease, 1), nullptr);
  const int32_t count = fixed->RefCount();
  // A Map cannot change, so its copy is the object itself with one more reference for the caller
  // to release.
  IOXType* copy = fixed->Copy();
  EXPECT_EQ(copy, fixed);
  EXPECT_EQ(fixed->RefCount(), count + 1);
  Release(copy);

  MutableMap* source = NewMutableMap(kAutoRelease, 0);
  for (int32_t k = 0; k < 10; ++k)
    source->Put(NewInt(kAutoRelease, k * 3), NewInt(kAutoRelease, k));
  Ref<IOXType> snapshot = Ref<IOXType>::Adopt(source->Copy());
  Map* snapshotMap = dynamic_cast<Map*>(snapshot.get());
  ASSERT_NE(snapshotMap, nullptr);
  EXPECT_EQ(snapshot->RefCount(), 1);
  // 10 / 0.75 is 13.33, cut to 13, and 16 is the next power of two.
  EXPECT_EQ(snapshotMap->BucketCount(), 16) << "sized for the source's count";
  EXPECT_TRUE(snapshot->Equals(source));
  EXPECT_TRUE(source->Equals(snapshot));
  // The source changes one value and loses one key, while the snapshot keeps its ten pairs and the
  // old value.
  source->Put(NewInt(kAutoRelease, 0), Literal("changed"));
  source->Remove(NewInt(kAutoRelease, 3));
  EXPECT_EQ(snapshotMap->Count(), 10);
  EXPECT_EQ(Cast<IOXNumber>(snapshotMap->Get(NewInt(kAutoRelease, 0)))->Int64Value(), 0);
  EXPECT_FALSE(snapshot->Equals(source));

  // Unlike Copy, NewMap builds a separate map even when the source is immutable.
  Ref<Map> copied = Ref<Map>::Adopt(NewMap(snapshotMap));
  EXPECT_NE(copied.get(), snapshotMap);
  EXPECT_TRUE(copied->Equals(snapshotMap));
}

TEST_F(MapTest, EqualityIgnoresInsertionOrder) {
  MutableMap* forward = NewMutableMap(kAutoRelease, 0);
  MutableMap* backward = NewMutableMap(kAutoRelease, 0);
  for (int32_t k = 0; k < 7; ++k)
    forward->Put(NewInt(kAutoRelease, k + 20), NewInt(kAutoRelease, k));
  for (int32_t k = 6; k >= 0; --k)
    backward->Put(NewInt(kAutoRelease, k + 20), NewDouble(kAutoRelease, k));
  // Guards the test itself: if both maps iterated alike, the equality below would say nothing
  // about order. The values differ in kind too, Int against Double, and still compare equal.
  EXPECT_NE(KeysOf(forward), KeysOf(backward)) << "the orders differ";
  EXPECT_TRUE(forward->Equals(backward));
  EXPECT_TRUE(backward->Equals(forward));
  // The hash of a map is its number of pairs, so it cannot depend on the order of insertion.
  EXPECT_EQ(forward->Hash(), 7u);

  // The same keys with one different value come first; the removal below then covers a different
  // number of pairs.
  backward->Put(NewInt(kAutoRelease, 20), NewInt(kAutoRelease, 99));
  EXPECT_FALSE(forward->Equals(backward));
  backward->Remove(NewInt(kAutoRelease, 20));
  EXPECT_FALSE(forward->Equals(backward));
  EXPECT_FALSE(forward->Equals(nullptr));
  EXPECT_FALSE(forward->Equals(NewMutableList(kAutoRelease, 0)));
}

TEST_F(MapTest, Descriptions) {
  MutableMap* empty = NewMutableMap(kAutoRelease, 0);
  EXPECT_EQ(DescriptionOf(empty), DefaultDescriptionOf(empty) + " { count = 0, pairs = (\r\n) }");
  EXPECT_EQ(DefaultDescriptionOf(empty).rfind("<oxcore::data::MutableMap ", 0), 0u);

  Map* map = NewMap(kAutoRelease, Literal("version"), NewInt(kAutoRelease, 300), Literal("pid"),
                    NewInt(kAutoRelease, 12), nullptr);
  EXPECT_EQ(DefaultDescriptionOf(map).rfind("<oxcore::data::Map ", 0), 0u);
  // Each pair takes a line, in iteration order: "version" is in bucket 0 and "pid" in bucket 4.
  EXPECT_EQ(DescriptionOf(map), DefaultDescriptionOf(map) +
                                    " { count = 2, pairs = (\r\n\tversion = 300\r\n"
                                    "\tpid = 12\r\n) }");
}

// ---------------------------------------------------------------------------------------------
// Colliding keys: any number of keys with one Hash keep the table's order and are found fast.

// A key family: the i-th key of a family of keys that all have one Hash, distinct from each other.
struct CollidingFamily {
  const char* name;
  // The same number gives an equal key each time and different numbers give unequal ones, so a
  // test can look a key up by making it again.
  std::function<IOXType*(int32_t)> make;  // autoreleased
};

std::vector<CollidingFamily> CollidingFamilies() {
  // Lists and maps collide because they hash to their size. The dates stay below one second for
  // the numbers used here, up to 3000 / 4096, which a double holds exactly.
  return {
      {"one-element lists (Hash 1)",
       [](int32_t i) -> IOXType* {
         IOXType* element = NewInt(kAutoRelease, i);
         return NewList(kAutoRelease, 1, &element);
       }},
      {"integers and doubles 2^32 apart (Hash 7)",
       [](int32_t i) -> IOXType* {
         // The low 32 bits are 7 in each value and the number sits above them. At 3000 the value
         // is about 1.3e13, well below 2 to the power of 53, so the doubles are exact.
         const int64_t value = (int64_t{i} << 32) + 7;
         if (i % 2 == 0) return NewInt(kAutoRelease, value);
         return NewDouble(kAutoRelease, static_cast<double>(value));
       }},
      {"strings of 40 units differing inside (one Hash)",
       [](int32_t i) -> IOXType* {
         // The number is written as six base-16 letters, lowest digit first, into positions 10 to
         // 15. For 18, which is 0x12, position 10 gets 'c' and position 11 gets 'b'.
         std::u16string text(40, u'a');
         for (int d = 0; d < 6; ++d)
           text[10 + d] = static_cast<char16_t>(u'a' + (i >> (4 * d)) % 16);
         return NewString(kAutoRelease, text.c_str());
       }},
      {"one-entry maps (Hash 1)",
       [](int32_t i) -> IOXType* {
         MutableMap* map = NewMutableMap(kAutoRelease, 0);
         map->Put(Literal("k"), NewInt(kAutoRelease, i));
         return map;
       }},
      {"dates within one second (Hash 0)",
       [](int32_t i) -> IOXType* { return util::NewDate(kAutoRelease, i / 4096.0); }},
  };
}

TEST_F(MapTest, CollidingKeysKeepTheOrderAndAreAllFound) {
  constexpr int32_t kKeys = 3000;
  for (const CollidingFamily& family : CollidingFamilies()) {
    SCOPED_TRACE(family.name);
    // Frees the thousands of objects of one family before the next one starts.
    base::AutoReleaseScope pool;
    MutableMap* map = NewMutableMap(kAutoRelease, 0);
    OrderModel model(0);
    const uint32_t hash = family.make(0)->Hash();
    for (int32_t i = 0; i < kKeys; ++i) {
      IOXType* key = family.make(i);
      ASSERT_EQ(key->Hash(), hash);
      // The value is the insertion number, and the model gets the same number as its label, so the
      // map's values can be compared directly with the model's order.
      map->PutIfAbsent(key, NewInt(kAutoRelease, i));
      model.Insert(hash, std::to_string(i));
    }
    ASSERT_EQ(map->Count(), kKeys);
    // The order is the table's own: a key's value is its insertion number.
    EXPECT_EQ(ValuesOf(map), model.Order());
    // Every key is found through an equal key of its own, a repeated key changes nothing.
    for (int32_t i = 0; i < kKeys; ++i) {
      const IOXType* value = map->Get(family.make(i));
      ASSERT_NE(value, nullptr) << i;
      ASSERT_EQ(static_cast<const IOXNumber*>(value)->IntValue(), i);
    }
    map->PutIfAbsent(family.make(5), Nil::Instance());
    EXPECT_EQ(map->Count(), kKeys);
    // This key was not inserted but has the shared hash, so the miss has to be decided within the
    // long chain.
    EXPECT_EQ(map->Get(family.make(kKeys)), nullptr);
    // Removal and replacement in the long chain.
    for (int32_t i = 0; i < kKeys; i += 2) map->Remove(family.make(i));
    // Removing the even numbers leaves 1500 odd ones. Key 1 is among them, so this replaces a
    // value and the count does not change.
    map->Put(family.make(1), Nil::Instance());
    EXPECT_EQ(map->Count(), kKeys / 2);
    EXPECT_EQ(map->Get(family.make(2)), nullptr);
    EXPECT_EQ(map->Get(family.make(1)), Nil::Instance());
    EXPECT_EQ(static_cast<const IOXNumber*>(map->Get(family.make(kKeys - 1)))->IntValue(),
              kKeys - 1);
    // A copy is built by the same insertions, a cleared map starts over.
    Map* copy = NewMap(map);
    EXPECT_TRUE(copy->Equals(map));
    EXPECT_NE(copy->Get(family.make(3)), nullptr);
    Release(copy);
    map->Clear();
    EXPECT_EQ(map->Get(family.make(3)), nullptr);
    // The cleared map has to accept and find keys of the same hash again.
    map->Put(family.make(3), Nil::Instance());
    EXPECT_EQ(map->Get(family.make(3)), Nil::Instance());
  }
}

// In a long chain, numbers equal across kinds are not all equal to each other (Int -1 equals the
// Uint 2^64 - 1 and the Double -1.0, which differ): a lookup finds what walking the chain finds.
TEST_F(MapTest, ALongChainFindsWhatTheChainWalkFinds) {
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  map->Put(NewUint(kAutoRelease, UINT64_MAX), Literal("uint"));
  map->Put(NewDouble(kAutoRelease, -1.0), Literal("double"));
  for (int64_t k = 1; k <= 40; ++k)  // Hash 1, like the three above
    map->Put(NewInt(kAutoRelease, (k << 32) + 1), NewInt(kAutoRelease, k));
  // A count of 42 shows that the Uint and the Double stayed separate keys, although Int -1 equals
  // both.
  ASSERT_EQ(map->Count(), 42);
  const IOXType* minusOne = NewInt(kAutoRelease, -1);
  // The first key of the chain, in iteration order, that Int -1 equals.
  const IOXType* expected = nullptr;
  MapIterator* iterator = map->Iterator();
  IOXMap::Pair pair{};
  // Stops at the first match, since the lookup has to return that key's value and not the one of
  // the other equal key.
  while (iterator->HasNext() && expected == nullptr) {
    iterator->Next(pair);
    if (minusOne->Equals(pair.key)) expected = pair.value;
  }
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(map->Get(minusOne), expected);
  EXPECT_EQ(map->Get(NewUint(kAutoRelease, UINT64_MAX)), Literal("uint"));
  EXPECT_EQ(map->Get(NewDouble(kAutoRelease, -1.0)), Literal("double"));
  // 4294967297 is 2 to the power of 32 plus 1, which is the Int stored for k = 1, asked for here
  // as a Double.
  EXPECT_EQ(
      static_cast<const IOXNumber*>(map->Get(NewDouble(kAutoRelease, 4294967297.0)))->IntValue(),
      1);
}

// A key class outside the library: equal by its number, Hash 1 like a one-element list.
class Token final : public IOXType {
 public:
  explicit Token(int32_t id) : id_(id) {}
  bool Equals(const IOXType* other) const override {
    // The cast gives null for a null argument and for any other class, so a list with the same
    // hash is unequal and not misread.
    const auto* token = dynamic_cast<const Token*>(other);
    return token != nullptr && token->id_ == id_;
  }
  // A constant satisfies the rule that equal keys hash alike, and it puts each token into the
  // chain of the one-element lists.
  uint32_t Hash() const override { return 1; }

 private:
  int32_t id_;
};

TEST_F(MapTest, AKeyOfAnotherClassInALongChainIsStillFound) {
  MutableMap* map = NewMutableMap(kAutoRelease, 0);
  OrderModel model(0);
  for (int32_t i = 0; i < 200; ++i) {
    IOXType* element = NewInt(kAutoRelease, i);
    // Numbers 25, 75, 125 and 175 become tokens, so keys of the foreign class stand between list
    // keys in one chain.
    if (i % 50 == 25) {
      map->Put(AutoRelease(new Token(i)), NewInt(kAutoRelease, i));
    } else {
      map->Put(NewList(kAutoRelease, 1, &element), NewInt(kAutoRelease, i));
    }
    model.Insert(1, std::to_string(i));
  }
  EXPECT_EQ(ValuesOf(map), model.Order());
  for (int32_t i = 0; i < 200; ++i) {
    IOXType* element = NewInt(kAutoRelease, i);
    // Looks up with a newly made equal key, so a match must come from Equals and not from the
    // pointer.
    const IOXType* key = i % 50 == 25 ? static_cast<IOXType*>(AutoRelease(new Token(i)))
                                      : NewList(kAutoRelease, 1, &element);
    const IOXType* value = map->Get(key);
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(static_cast<const IOXNumber*>(value)->IntValue(), i);
  }
}

// A peer's map of 16,000 one-element lists, all of Hash 1, as the deserializer reads it: walking
// one chain for each key was quadratic (2,000 keys 0.9 s, 16,000 keys 30 to 41 s with the
// sanitizers). With the index the decode and the lookups take a few hundred milliseconds even
// in a sanitizer build; the bound is set far above that, so that a loaded machine cannot fail
// the test, and far below the quadratic table, which cannot pass it.
TEST_F(MapTest, DecodingSixteenThousandCollidingListKeysIsNotQuadratic) {
  constexpr uint32_t kKeys = 16000;
  iotest::Bytes wire;
  // Appends 32 bits with the highest byte first: the value 7 becomes 00 00 00 07.
  const auto word = [&wire](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      wire.push_back(static_cast<uint8_t>(value >> shift));
  };
  word(7);
  word(kKeys);
  // Each pair takes six words, so with the two leading ones the input is 96,002 words or 384,008
  // bytes.
  for (uint32_t i = 0; i < kKeys; ++i) {
    word(6), word(1), word(1), word(i);  // the key: a list of the integer i
    word(1), word(i);                    // the value: i
  }
  Ref<iotest::FakeChannel> in = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  // The serializer is built from a reader and a writer, so it gets an output channel too, although
  // this test only reads.
  Ref<iotest::FakeChannel> out = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  in->AddInput(wire);
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(in, 8192),
                                                      io::BufferedWriter::Create(out, 8192));
  // Started after the input is built, so the time covers the decoding and the lookups. The steady
  // clock does not jump when the system time is set.
  const auto start = std::chrono::steady_clock::now();
  const auto* map = dynamic_cast<const IOXMap*>(serializer->Deserialize());
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->Count(), static_cast<int32_t>(kKeys));
  for (uint32_t i = 0; i < kKeys; ++i) {
    // Drained in each round, so the lookup keys do not pile up over 16,000 steps.
    base::AutoReleaseScope pool;
    IOXType* element = NewInt(kAutoRelease, static_cast<int64_t>(i));
    const IOXType* value = map->Get(NewList(kAutoRelease, 1, &element));
    ASSERT_NE(value, nullptr) << i;
    ASSERT_EQ(static_cast<const IOXNumber*>(value)->UintValue(), i);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0) << "decoding and looking up 16,000 colliding keys";
}

}  // namespace
}  // namespace oxcore::data
