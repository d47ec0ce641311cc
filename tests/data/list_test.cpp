/*
 * Exercises the growable MutableList and the fixed List through the operations they share and
 * those that only the mutable one has. Most tests build a list of autoreleased numbers, change it,
 * and read it back as plain 64-bit values. Ownership is checked through reference counts: an
 * autoreleased element starts at 1 for the pool, and each slot that holds it adds one. Failure
 * tests compare the exact exception text and then read the list again to show that a refused call
 * left it unchanged.
 */
#include "oxcore/data/list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "tests/support/sys_support.h"

namespace oxcore::data {
namespace {

using systest::DefaultDescriptionOf;
using systest::DescriptionOf;
using systest::MessageOf;

// Each test runs inside its own autorelease pool and uses two helpers, one that builds a list from
// integers and one that reads a list back as integers.
class ListTest : public ::testing::Test {
 protected:
  // A mutable list of new Int objects (not the shared small ones), autoreleased.
  static MutableList* MutableOf(std::initializer_list<int32_t> values) {
    MutableList* list = NewMutableList(kAutoRelease, 0);
    for (int32_t value : values) list->Add(NewInt(kAutoRelease, value));
    return list;
  }
  // Reading through Int64Value makes the result independent of the number class, so an Int 7 and a
  // Double 7.0 read back alike.
  static std::vector<int64_t> ValuesOf(const IOXList* list) {
    std::vector<int64_t> values;
    for (uint32_t i = 0; i < static_cast<uint32_t>(list->Count()); ++i)
      values.push_back(Cast<IOXNumber>(list->Get(i))->Int64Value());
    return values;
  }

  // Keeps autoreleased lists and elements alive through the test body; their references go when
  // the fixture is destroyed.
  base::AutoReleaseScope pool_;
};

TEST_F(ListTest, MutableListGrowsByPowersOfTwoFromEight) {
  MutableList* list = NewMutableList(kAutoRelease, 100);
  EXPECT_EQ(list->Capacity(), 0) << "the capacity argument allocates nothing";
  EXPECT_EQ(list->Count(), 0);

  // One object fills all the slots, since growth depends on the number of slots and not on what
  // they hold.
  Int* element = NewInt(kAutoRelease, 100);
  struct Step {
    int32_t count;
    int32_t capacity;
  };
  // The rows stand on both sides of each doubling: 8 elements still fit into 8 slots and the ninth
  // makes 16, 16 still fit and the seventeenth makes 32. The jump to 33 elements passes the next
  // one and ends at 64.
  const Step steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 64}};
  for (const Step& step : steps) {
    while (list->Count() < step.count) list->Insert(static_cast<uint32_t>(list->Count()), element);
    EXPECT_EQ(list->Capacity(), step.capacity) << "count " << step.count;
  }
  list->RemoveRange(0, static_cast<uint32_t>(list->Count()));
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(list->Capacity(), 64) << "removal never shrinks";

  IOXType* nine[9];
  for (IOXType*& slot : nine) slot = element;
  MutableList* batch = NewMutableList(kAutoRelease, 0);
  // A batch makes room for all its elements at once, so nine go from no buffer straight to 16
  // slots.
  batch->AddValues(9, nine);
  EXPECT_EQ(batch->Capacity(), 16) << "one batch of 9 into an empty list";
  // The first list held this element 33 times, but RemoveRange has released those references
  // already.
  EXPECT_EQ(element->RefCount(), 1 + 9) << "the pool's reference and the batch's nine";
}

// A list reserved in place for many elements grows by powers of two as before, without moving its
// buffer while the reservation holds; its growth is counted as C-heap allocations are. Past the reservation it moves to the heap, keeping every element in order.
TEST_F(ListTest, ReserveInPlaceGrowsWithoutMoving) {
  Int* element = NewInt(kAutoRelease, 100);
  struct Case {
    int32_t first;
    int32_t count;  // declared
    int32_t added;  // added, a quarter of the first 5000 through Insert at the front
    bool stays;     // the buffer never moves
  };
  // The declared count sets the size of the reservation and the first value the starting capacity.
  // Row one stays within its reservation, and row two adds far more than it declared and has to
  // move. For the last two rows the address is not checked.
  const Case cases[] = {{1024, 100000, 100000, true},
                        // past the reservation, and past any block kept from an earlier one
                        {1024, 20000, 2200000, false},
                        {8, 1000, 1000, false},  // too small for a large block: the heap
                        {0, 100000, 10, false}};
  for (const Case& c : cases) {
    const uint64_t allocations = base::HeapAllocationCount();
    const uint64_t frees = base::HeapFreeCount();
    auto* list = NewMutableList(0);
    list->ReserveInPlace(c.first, c.count);
    // A first size of 0 leaves the list without slots, and anything from 1 to 7 would be raised to
    // 8.
    EXPECT_EQ(list->Capacity(), c.first == 0 ? 0 : c.first < 8 ? 8 : c.first);
    // Null when there is no buffer yet, which is why the comparison below skips that case: getting
    // a first buffer is not a move.
    const IOXType* const* start = list->Values();
    bool moved = false;
    int32_t capacity = list->Capacity();
    for (int32_t i = 0; i < c.added; ++i) {
      // Even steps add the counted element and odd ones a shared Bool, so references and positions
      // can be counted apart from the filler.
      IOXType* value = i % 2 == 0 ? static_cast<IOXType*>(element) : data::Bool::Instance(true);
      // Front inserts shift everything behind them, so they stop after the first 5000 steps to
      // keep the run short. They fall on odd steps and so place the Bool.
      if (i % 4 == 1 && i < 5000) {
        list->Insert(0, value);
      } else {
        list->Add(value);
      }
      if (list->Capacity() != capacity) {
        // Growth is one doubling at a time, starting at 8 from an empty list: with 1024 slots the
        // 1025th element makes 2048.
        EXPECT_EQ(list->Capacity(), capacity == 0 ? 8 : capacity * 2) << "count " << i + 1;
        capacity = list->Capacity();
        moved = moved || (start != nullptr && list->Values() != start);
      }
    }
    ASSERT_EQ(list->Count(), c.added);
    int32_t elements = 0;
    for (int32_t i = 0; i < c.added; ++i)
      elements += list->Get(static_cast<uint32_t>(i)) == element;
    // Steps 0, 2, 4 and so on add the element, which is half of them rounded up: 10 steps give 5.
    EXPECT_EQ(elements, (c.added + 1) / 2);
    EXPECT_EQ(element->RefCount(), 1 + elements);
    if (c.stays) {
      EXPECT_FALSE(moved) << "count " << c.count;
    } else if (c.first == 1024) {
      EXPECT_TRUE(moved) << "past the reservation";
    }
    EXPECT_GT(base::HeapAllocationCount(), allocations);
    Release(list);
    // Destroying the list released each slot's reference, wherever the buffer lay by then; the
    // pool's one remains.
    EXPECT_EQ(element->RefCount(), 1);
    EXPECT_GT(base::HeapFreeCount(), frees) << "the buffer was given back";
  }
  EXPECT_THROW(NewMutableList(kAutoRelease, 0)->ReserveInPlace(-1, 10), base::OXIllegalArgument);
  EXPECT_THROW(NewMutableList(kAutoRelease, 0)->ReserveInPlace(8, -1), base::OXIllegalArgument);
}

TEST_F(ListTest, InsertAndSetPlaceElements) {
  // The first insert gives 10 1 2 3 and the second 10 1 20 2 3. That makes the count 5, so index 5
  // appends.
  MutableList* list = MutableOf({1, 2, 3});
  list->Insert(0, NewInt(kAutoRelease, 10));
  list->Insert(2, NewInt(kAutoRelease, 20));
  list->Insert(5, NewInt(kAutoRelease, 30));  // index Count appends
  EXPECT_EQ(ValuesOf(list), (std::vector<int64_t>{10, 1, 20, 2, 3, 30}));
  list->Set(1, NewInt(kAutoRelease, 40));
  EXPECT_EQ(ValuesOf(list), (std::vector<int64_t>{10, 40, 20, 2, 3, 30}));
  // The second argument is a count and not an end index: this removes the three elements 40, 20
  // and 2.
  list->RemoveRange(1, 3);
  EXPECT_EQ(ValuesOf(list), (std::vector<int64_t>{10, 3, 30}));
}

TEST_F(ListTest, BoundsFailuresReportTheirNumbers) {
  IOXType* dest[8] = {};
  MutableList* mutableList = MutableOf({1, 2, 3});
  List* list = NewList(kAutoRelease, mutableList);
  MutableList* two = MutableOf({1, 2});
  Int* value = NewInt(kAutoRelease, 1);
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  };
  // A range failure reports start + count when the start itself is valid, so (1, 5) gives 6, and
  // the start when that is already too far, as in (4, 0). Insert may use the index Count, so a
  // list of two reports [0:3]. An index of -1 arrives as a large unsigned value, is refused, and
  // prints as signed.
  const Case cases[] = {
      {"Insert at Count + 1", [&] { two->Insert(3, value); }, "Index out of bounds 3  [0:3]"},
      {"Get 5", [&] { mutableList->Get(5); }, "Index out of bounds 5  [0:3]"},
      {"List Get 5", [&] { list->Get(5); }, "Index out of bounds 5  [0:3]"},
      {"Get -1", [&] { mutableList->Get(static_cast<uint32_t>(-1)); },
       "Index out of bounds -1  [0:3]"},
      {"List Get 3", [&] { list->Get(3); }, "Index out of bounds 3  [0:3]"},
      {"Set 3", [&] { mutableList->Set(3, value); }, "Index out of bounds 3  [0:3]"},
      {"GetValues 1, 5", [&] { mutableList->GetValues(dest, 1, 5); },
       "Index out of bounds 6  [0:3]"},
      {"List GetValues 1, 5", [&] { list->GetValues(dest, 1, 5); }, "Index out of bounds 6  [0:3]"},
      {"GetValues 4, 0", [&] { mutableList->GetValues(dest, 4, 0); },
       "Index out of bounds 4  [0:3]"},
      {"RemoveRange 2, 2", [&] { mutableList->RemoveRange(2, 2); }, "Index out of bounds 4  [0:3]"},
      {"IndexOf 4, 0", [&] { list->IndexOf(value, 4, 0); }, "Index out of bounds 4  [0:3]"},
      {"RemoveValue 1, 3", [&] { mutableList->RemoveValue(value, 1, 3); },
       "Index out of bounds 4  [0:3]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf<base::OXOutOfRange>(c.body), c.message) << c.name;
    EXPECT_EQ(ValuesOf(mutableList), (std::vector<int64_t>{1, 2, 3})) << c.name;
  }
  EXPECT_EQ(two->Count(), 2);

  // Empty ranges at the end are fine.
  mutableList->GetValues(nullptr, 3, 0);
  // With a count of 0 the destination is not needed and may be null.
  list->GetValues(nullptr, 3, 0);
  mutableList->RemoveRange(3, 0);
  EXPECT_EQ(mutableList->IndexOf(value, 3, 0), -1);
  EXPECT_EQ(mutableList->Count(), 3);
}

TEST_F(ListTest, BadArgumentsChangeNothing) {
  MutableList* list = MutableOf({1, 2});
  // The null comes last, so code that checked each element while adding it would already have
  // stored and retained the first two.
  IOXType* withNull[] = {NewInt(kAutoRelease, 500), NewInt(kAutoRelease, 600), nullptr};
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  const Case nullCases[] = {
      {"AddValues with a null last element", [&] { list->AddValues(3, withNull); }},
      {"AddValues with a null array", [&] { list->AddValues(1, nullptr); }},
      {"Insert null", [&] { list->Insert(0, nullptr); }},
      {"Set null", [&] { list->Set(0, nullptr); }},
      {"ContainsAll null", [&] { list->ContainsAll(nullptr); }},
      {"NewList with a null element", [&] { NewList(kAutoRelease, 3, withNull); }},
      {"NewList with a null array", [&] { NewList(kAutoRelease, 2, nullptr); }},
      {"NewList of a null collection", [&] { NewList(nullptr); }},
  };
  for (const Case& c : nullCases) {
    EXPECT_EQ(MessageOf<base::OXNullPtr>(c.body), "") << c.name;
    EXPECT_EQ(ValuesOf(list), (std::vector<int64_t>{1, 2})) << c.name;
  }
  EXPECT_EQ(withNull[0]->RefCount(), 1) << "nothing was retained";

  EXPECT_EQ(MessageOf<base::OXIllegalArgument>([&] { list->AddValues(-1, withNull); }),
            "length < 0");
  EXPECT_EQ(MessageOf<base::OXIllegalArgument>([&] { NewList(kAutoRelease, -1, withNull); }),
            "length < 0");
  EXPECT_EQ(MessageOf<base::OXIllegalArgument>([] { NewMutableList(-1); }), "size < 0");
  EXPECT_EQ(MessageOf<base::OXIllegalArgument>([] { NewMutableList(kAutoRelease, -1); }),
            "size < 0");

  // A null array is fine when the count is 0.
  list->AddValues(0, nullptr);
  EXPECT_EQ(NewList(kAutoRelease, 0, nullptr)->Count(), 0);
  EXPECT_EQ(list->Count(), 2);
}

TEST_F(ListTest, RemoveValueRemovesEveryEqualElement) {
  MutableList* list = MutableOf({100, 1, 100, 2, 100, 3});
  Int* hundred = NewInt(kAutoRelease, 100);  // equal to, but not one of, the elements
  IOXType* removed[3] = {list->Get(0), list->Get(2), list->Get(4)};
  // With this extra reference each element has three: the pool's, the list's and the test's.
  // Removal takes away exactly the list's.
  for (IOXType* element : removed) Retain(element);

  list->RemoveValue(hundred);
  EXPECT_EQ(ValuesOf(list), (std::vector<int64_t>{1, 2, 3}));
  for (IOXType* element : removed) {
    EXPECT_EQ(element->RefCount(), 2) << "released once by the list (pool still holds one)";
    Release(element);
  }

  MutableList* ranged = MutableOf({7, 7, 7, 7});
  // The arguments are a start and a count, so just the elements at 1 and 2 are candidates and the
  // outer two stay. A Double 7.0 matches because it equals an Int 7.
  ranged->RemoveValue(NewDouble(kAutoRelease, 7.0), 1, 2);
  EXPECT_EQ(ValuesOf(ranged), (std::vector<int64_t>{7, 7}));
  ranged->RemoveValue(NewInt(kAutoRelease, 8));
  EXPECT_EQ(ranged->Count(), 2);
}

TEST_F(ListTest, ListsOwnTheirElements) {
  Int* element = NewInt(1000);  // owned here: count 1
  {
    // Adopt takes over the reference that the New function returned without adding another, so
    // leaving the block destroys both lists.
    Ref<MutableList> list = Ref<MutableList>::Adopt(NewMutableList(0));
    // The count follows the slots: two here make 3, the fixed copy's two make 5, removing one
    // gives 4, and overwriting the other gives 3.
    list->Add(element)->Add(element);
    EXPECT_EQ(element->RefCount(), 3);
    Ref<List> fixed = Ref<List>::Adopt(NewList(list));
    EXPECT_EQ(element->RefCount(), 5);
    list->RemoveRange(0, 1);
    EXPECT_EQ(element->RefCount(), 4);
    list->Set(0, NewInt(kAutoRelease, 5));
    EXPECT_EQ(element->RefCount(), 3);
  }
  EXPECT_EQ(element->RefCount(), 1) << "destroying the lists released their references";
  Release(element);
}

TEST_F(ListTest, ListIsOneAllocation) {
  IOXType* values[] = {NewInt(kAutoRelease, 100), NewInt(kAutoRelease, 200)};
  // Read after the elements exist, so that just the list is counted; its slots share one block
  // with it.
  const uint64_t before = base::HeapAllocationCount();
  List* list = NewList(2, values);
  EXPECT_EQ(base::HeapAllocationCount() - before, 1u);
  EXPECT_EQ(list->Get(0), values[0]);
  EXPECT_EQ(list->Get(1), values[1]);
  Release(list);
}

TEST_F(ListTest, CopySemantics) {
  List* fixed = NewList(kAutoRelease, MutableOf({1, 2}));
  const int32_t count = fixed->RefCount();
  IOXType* copy = fixed->Copy();
  EXPECT_EQ(copy, fixed);
  EXPECT_EQ(fixed->RefCount(), count + 1);
  Release(copy);

  MutableList* source = MutableOf({1, 2});
  // Copying a mutable list makes a new immutable List that the caller owns, while a List returns
  // itself. Later changes to the source therefore do not reach the snapshot.
  Ref<IOXType> snapshot = Ref<IOXType>::Adopt(source->Copy());
  ASSERT_NE(dynamic_cast<List*>(snapshot.get()), nullptr);
  EXPECT_EQ(snapshot->RefCount(), 1);
  EXPECT_TRUE(snapshot->Equals(source));
  source->Add(NewInt(kAutoRelease, 3));
  source->Set(0, NewInt(kAutoRelease, 9));
  EXPECT_EQ(ValuesOf(Cast<IOXList>(snapshot.get())), (std::vector<int64_t>{1, 2}));
}

TEST_F(ListTest, EqualityAndHash) {
  MutableList* a = MutableOf({1, 2, 3});
  List* b = NewList(kAutoRelease, MutableOf({1, 2, 3}));
  EXPECT_TRUE(a->Equals(b));
  EXPECT_TRUE(b->Equals(a));
  // The hash of a list is its number of elements, so a List and a MutableList with equal contents
  // hash alike.
  EXPECT_EQ(a->Hash(), 3u);
  EXPECT_EQ(b->Hash(), 3u);

  MutableList* mixed = NewMutableList(kAutoRelease, 0);
  mixed->Add(NewDouble(kAutoRelease, 1.0))->Add(NewUint(kAutoRelease, uint32_t{2}));
  mixed->Add(NewInt(kAutoRelease, 3));
  EXPECT_TRUE(a->Equals(mixed)) << "elements compare through their own Equals";

  EXPECT_FALSE(a->Equals(MutableOf({1, 2})));
  // Asked from the shorter side as well, where comparing just its own elements would find them all
  // matching.
  EXPECT_FALSE(MutableOf({1, 2})->Equals(a));
  EXPECT_FALSE(a->Equals(MutableOf({1, 2, 4})));
  EXPECT_FALSE(a->Equals(nullptr));
  EXPECT_FALSE(a->Equals(Literal("abc")));
  EXPECT_TRUE(NewMutableList(kAutoRelease, 0)->Equals(NewList(kAutoRelease, 0, nullptr)));
}

TEST_F(ListTest, SearchOperations) {
  MutableList* list = MutableOf({5, 6, 5, 7});
  EXPECT_EQ(list->IndexOf(NewInt(kAutoRelease, 5)), 0);
  // Start 1 and count 3 cover the indexes 1 to 3. The result is the index in the whole list, 2,
  // and not the offset within the range.
  EXPECT_EQ(list->IndexOf(NewInt(kAutoRelease, 5), 1, 3), 2);
  EXPECT_EQ(list->IndexOf(NewInt(kAutoRelease, 5), 1, 1), -1);
  EXPECT_EQ(list->IndexOf(NewDouble(kAutoRelease, 7.0)), 3);
  EXPECT_EQ(list->IndexOf(nullptr), -1);
  EXPECT_TRUE(list->Contains(NewUint(kAutoRelease, uint32_t{6})));
  EXPECT_FALSE(list->Contains(NewInt(kAutoRelease, 8)));
  EXPECT_TRUE(list->ContainsAll(MutableOf({7, 5})));
  EXPECT_FALSE(list->ContainsAll(MutableOf({7, 8})));
  EXPECT_TRUE(list->ContainsAll(NewMutableList(kAutoRelease, 0)));

  IOXType* all[4] = {};
  list->GetValues(all);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(all[i], list->Get(i));
  IOXType* some[2] = {};
  NewList(kAutoRelease, list)->GetValues(some, 1, 2);
  EXPECT_EQ(some[0], list->Get(1));
  EXPECT_EQ(some[1], list->Get(2));
}

TEST_F(ListTest, IterationStopsAtTheCountItStartedWith) {
  MutableList* list = MutableOf({1, 2, 3});
  IOXIterator* iterator = list->Iterator();
  list->Add(NewInt(kAutoRelease, 4));  // not visited
  std::vector<int64_t> seen;
  while (iterator->HasNext()) seen.push_back(Cast<IOXNumber>(iterator->Next())->Int64Value());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(iterator->HasNext());
  EXPECT_EQ(MessageOf<base::OXIllegalState>([&] { iterator->Next(); }), "current_ == limit_");

  // The list has four elements by now, so this iterator's limit is 4. After one step and the
  // removal a single element is left, and Next asks for index 1, which the list's own bounds check
  // refuses.
  IOXIterator* shrinking = list->Iterator();
  shrinking->Next();
  list->RemoveRange(0, 3);
  EXPECT_EQ(MessageOf<base::OXOutOfRange>([&] { shrinking->Next(); }),
            "Index out of bounds 1  [0:1]");

  EXPECT_FALSE(NewList(kAutoRelease, 0, nullptr)->Iterator()->HasNext());
}

TEST_F(ListTest, Descriptions) {
  MutableList* empty = NewMutableList(kAutoRelease, 0);
  EXPECT_EQ(DescriptionOf(empty), DefaultDescriptionOf(empty) + " { count = 0, values = (\r\n) }");
  EXPECT_EQ(DefaultDescriptionOf(empty).rfind("<oxcore::data::MutableList ", 0), 0u);

  MutableList* list = NewMutableList(kAutoRelease, 0);
  list->Add(NewInt(kAutoRelease, 1))->Add(NewInt(kAutoRelease, 2));
  // Each element takes a line of its own, with a line break ahead of it, a tab, its index and its
  // description.
  EXPECT_EQ(DescriptionOf(list),
            DefaultDescriptionOf(list) + " { count = 2, values = (\r\n\t0 : 1\r\n\t1 : 2\r\n) }");
  List* fixed = NewList(kAutoRelease, list);
  EXPECT_EQ(DefaultDescriptionOf(fixed).rfind("<oxcore::data::List ", 0), 0u);
  EXPECT_EQ(DescriptionOf(fixed),
            DefaultDescriptionOf(fixed) + " { count = 2, values = (\r\n\t0 : 1\r\n\t1 : 2\r\n) }");
}

}  // namespace
}  // namespace oxcore::data
