// Counted objects: counts and immortals, the class allocation, the owning holder Ref, the default
// Equals/Hash/Describe and class names.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/std_stream.h"
#include "oxcore/thread/tls.h"
#include "oxcore/util/stack_trace.h"
#include "tests/support/runtime_support.h"

namespace oxcore {
namespace {

using rttest::Counted;
using rttest::NewCounted;

class ObjectTest : public ::testing::Test {
 protected:
  // How many objects the current pool has collected: shows whether a call autoreleased.
  static uint32_t PoolTotal() { return base::AutoReleasePool::Current()->Total(); }

  std::vector<int> destroyed_;
  base::AutoReleaseScope pool_;
};

// ---------------------------------------------------------------------------------------------
// Counts

TEST_F(ObjectTest, CountingOperationsOnNullDoNothing) {
  const uint32_t before = PoolTotal();
  EXPECT_EQ(nullptr, Retain(static_cast<Counted*>(nullptr)));
  Release(nullptr);
  EXPECT_EQ(nullptr, AutoRelease(static_cast<Counted*>(nullptr)));
  EXPECT_EQ(before, PoolTotal());
}

TEST_F(ObjectTest, FreshObjectHasCountOneAndOneReleaseDestroysIt) {
  Counted* object = NewCounted(1, &destroyed_);
  EXPECT_EQ(1, object->RefCount());
  EXPECT_FALSE(object->IsImmortal());

  EXPECT_EQ(object, Retain(object));
  EXPECT_EQ(2, object->RefCount());
  Release(object);
  EXPECT_EQ(1, object->RefCount());
  EXPECT_TRUE(destroyed_.empty());

  Release(object);
  EXPECT_EQ(std::vector<int>{1}, destroyed_);
}

TEST_F(ObjectTest, AutoReleaseHandsTheReferenceToTheCurrentPool) {
  Counted* object = NewCounted(1, &destroyed_);
  {
    base::AutoReleaseScope inner;
    EXPECT_EQ(object, AutoRelease(object));
    EXPECT_EQ(1u, PoolTotal());
    EXPECT_EQ(1, object->RefCount()) << "the pool owns the reference the caller gave up";
    EXPECT_TRUE(destroyed_.empty());
  }
  EXPECT_EQ(std::vector<int>{1}, destroyed_);
}

TEST_F(ObjectTest, ImmortalKeepsItsCountThroughAnyNumberOfCalls) {
  static std::vector<int> journal;
  static base::Immortal<Counted> immortal(7, &journal);
  Counted* object = immortal.get();
  EXPECT_EQ(base::OXMemory::kImmortal, object->RefCount());
  EXPECT_TRUE(object->IsImmortal());

  const uint32_t before = PoolTotal();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(object, Retain(object));
  for (int i = 0; i < 1001; ++i) Release(object);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(object, AutoRelease(object));

  EXPECT_EQ(base::OXMemory::kImmortal, object->RefCount());
  EXPECT_EQ(before, PoolTotal()) << "an immortal is never added to a pool";
  EXPECT_TRUE(journal.empty());
}

// Counting an immortal changes its word by one per call; far more unmatched calls in one direction
// than the word allows between two resets (here 2^24 + 2^22, on several threads at once) leave
// it immortal, never at 0 and never destroyed.
TEST_F(ObjectTest, ImmortalSurvivesUnmatchedCountingOnManyThreads) {
  static std::vector<int> journal;
  static base::Immortal<Counted> immortal(8, &journal);
  Counted* object = immortal.get();
  constexpr int kThreads = 4;
  constexpr int kCalls = ((1 << 24) + (1 << 22)) / kThreads;
  for (const bool retain : {true, false}) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([object, retain] {
        for (int i = 0; i < kCalls; ++i) {
          if (retain) {
            Retain(object);
          } else {
            Release(object);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(base::OXMemory::kImmortal, object->RefCount()) << (retain ? "retains" : "releases");
    EXPECT_TRUE(object->IsImmortal());
  }
  EXPECT_TRUE(journal.empty());
}

TEST_F(ObjectTest, LiteralsAreImmortal) {
  data::IOXString* literal = data::Literal("an immortal literal");
  Retain(literal);
  Release(literal);
  Release(literal);
  EXPECT_EQ(base::OXMemory::kImmortal, literal->RefCount());
}

TEST_F(ObjectTest, CountChangesAreAtomicAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100000;
  Counted* object = NewCounted(1, &destroyed_);

  auto runAll = [object](bool retain) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([object, retain] {
        for (int i = 0; i < kRounds; ++i) {
          if (retain) {
            Retain(object);
          } else {
            Release(object);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };

  runAll(true);
  EXPECT_EQ(1 + kThreads * kRounds, object->RefCount());
  runAll(false);
  EXPECT_EQ(1, object->RefCount());
  EXPECT_TRUE(destroyed_.empty());
  Release(object);
  EXPECT_EQ(std::vector<int>{1}, destroyed_);
}

// ReleaseHeld gives up one reference like Release: the sole one destroys the object, a shared
// object lives on, null and immortals are left alone; and references that other threads take and
// drop meanwhile are never lost, so each object is destroyed once, by whichever drops it last.
TEST_F(ObjectTest, ReleaseHeldDropsOneReferenceLikeRelease) {
  IOXType::ReleaseHeld(nullptr);
  static base::Immortal<Counted> immortal(9, &destroyed_);
  IOXType::ReleaseHeld(immortal.get());
  EXPECT_EQ(base::OXMemory::kImmortal, immortal.get()->RefCount());

  Counted* shared = NewCounted(1, &destroyed_);
  Retain(shared);
  IOXType::ReleaseHeld(shared);
  EXPECT_EQ(1, shared->RefCount());
  IOXType::ReleaseHeld(shared);
  EXPECT_EQ(std::vector<int>{1}, destroyed_);

  constexpr int kObjects = 64;
  std::vector<std::vector<int>> journals(kObjects);  // each touched by the one thread that destroys
  std::vector<Counted*> objects;
  for (int i = 0; i < kObjects; ++i) objects.push_back(NewCounted(i, &journals[i]));
  for (Counted* object : objects) Retain(object);  // the other thread's own references
  std::thread other([&objects] {
    for (int round = 0; round < 200; ++round) {
      for (Counted* object : objects) Release(Retain(object));
    }
    for (Counted* object : objects) Release(object);
  });
  for (Counted* object : objects) IOXType::ReleaseHeld(object);
  other.join();
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(std::vector<int>{i}, journals[i]) << "object " << i;
}

// ---------------------------------------------------------------------------------------------
// Class allocation

class Tailed final : public IOXType {
 public:
  const unsigned char* Tail() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

TEST_F(ObjectTest, ExtraBytesAreZeroFilledAndTheCountIsOne) {
  constexpr std::size_t kExtra = 200;
  Tailed* object = new (base::ExtraBytes{kExtra}) Tailed();
  EXPECT_EQ(1, object->RefCount());
  for (std::size_t i = 0; i < kExtra; ++i) ASSERT_EQ(0, object->Tail()[i]) << "byte " << i;
  Release(object);  // the leak checker proves the block went back
}

TEST_F(ObjectTest, ClassAllocationCountsOneHeapAllocation) {
  const uint64_t before = base::HeapAllocationCount();
  Counted* object = NewCounted(1, &destroyed_);
  EXPECT_EQ(before + 1, base::HeapAllocationCount());
  Release(object);
}

TEST_F(ObjectTest, AllocationThatCannotBeSatisfiedRaisesOutOfMemory) {
  try {
    Tailed* object = new (base::ExtraBytes{SIZE_MAX}) Tailed();
    Release(object);
    FAIL() << "no exception";
  } catch (const base::OXOutOfMemory& exception) {
    ASSERT_NE(nullptr, exception.Message());
    EXPECT_EQ("Out of memory", rttest::TextOf(exception.Message()));
  }
}

// ---------------------------------------------------------------------------------------------
// Ref

TEST_F(ObjectTest, RefRetainsWhatItHoldsAndReleasesItWhenDestroyed) {
  Counted* object = NewCounted(1, &destroyed_);
  {
    Ref<Counted> ref(object);
    EXPECT_EQ(2, object->RefCount());
    Ref<Counted> copy(ref);
    EXPECT_EQ(3, object->RefCount());
    EXPECT_EQ(object, copy.get());
  }
  EXPECT_EQ(1, object->RefCount());
  {
    Ref<Counted> adopted = Ref<Counted>::Adopt(object);
    EXPECT_EQ(1, object->RefCount()) << "Adopt takes over without retaining";
  }
  EXPECT_EQ(std::vector<int>{1}, destroyed_);
}

TEST_F(ObjectTest, RefAssignmentAutoreleasesTheOldValue) {
  Counted* old = NewCounted(1, &destroyed_);
  Counted* next = NewCounted(2, &destroyed_);
  {
    base::AutoReleaseScope inner;
    Ref<Counted> ref = Ref<Counted>::Adopt(old);
    ref = next;
    EXPECT_EQ(next, ref.get());
    EXPECT_EQ(2, next->RefCount());
    EXPECT_EQ(1u, PoolTotal()) << "the old value went to the pool, not to Release";
    EXPECT_EQ(1, old->RefCount());
    EXPECT_TRUE(destroyed_.empty()) << "the old value stays valid for borrowers";
    Release(next);
  }  // the holder goes first (releases 2), then the pool drains (releases 1)
  EXPECT_EQ((std::vector<int>{2, 1}), destroyed_);
}

TEST_F(ObjectTest, RefAssignmentOfTheHeldPointerChangesNothing) {
  Counted* object = NewCounted(1, &destroyed_);
  Ref<Counted> ref = Ref<Counted>::Adopt(object);
  const Ref<Counted>& alias = ref;
  const uint32_t before = PoolTotal();

  ref = object;
  ref = alias;
  EXPECT_EQ(object, ref.get());
  EXPECT_EQ(1, object->RefCount());
  EXPECT_EQ(before, PoolTotal());

  ref = nullptr;
  EXPECT_EQ(nullptr, ref.get());
  EXPECT_EQ(before + 1, PoolTotal()) << "clearing autoreleases the old value as well";
  EXPECT_TRUE(destroyed_.empty());
}

TEST_F(ObjectTest, RefMoveTransfersWithoutCounting) {
  Counted* first = NewCounted(1, &destroyed_);
  Counted* second = NewCounted(2, &destroyed_);
  base::AutoReleaseScope inner;

  Ref<Counted> a = Ref<Counted>::Adopt(first);
  Ref<Counted> b(std::move(a));
  EXPECT_EQ(nullptr, a.get());  // NOLINT(bugprone-use-after-move): moved-from is null
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(1, first->RefCount());
  EXPECT_EQ(0u, PoolTotal());

  // Moving onto a holder of another object autoreleases that object.
  Ref<Counted> c = Ref<Counted>::Adopt(second);
  c = std::move(b);
  EXPECT_EQ(first, c.get());
  EXPECT_EQ(nullptr, b.get());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(1, first->RefCount());
  EXPECT_EQ(1u, PoolTotal());
  EXPECT_EQ(1, second->RefCount());

  // Moving a second holder of the same object drops the duplicate reference.
  Ref<Counted> d(first);
  EXPECT_EQ(2, first->RefCount());
  c = std::move(d);
  EXPECT_EQ(first, c.get());
  EXPECT_EQ(1, first->RefCount());
  EXPECT_EQ(1u, PoolTotal());
  EXPECT_TRUE(destroyed_.empty());
}

TEST_F(ObjectTest, RefResetStoresAnOwnedReference) {
  Counted* first = NewCounted(1, &destroyed_);
  Counted* second = NewCounted(2, &destroyed_);
  base::AutoReleaseScope inner;

  Ref<Counted> ref = Ref<Counted>::Adopt(first);
  ref.Reset(second);
  EXPECT_EQ(second, ref.get());
  EXPECT_EQ(1, second->RefCount()) << "Reset does not retain";
  EXPECT_EQ(1u, PoolTotal()) << "the old value is autoreleased";

  Retain(second);
  ref.Reset(second);
  EXPECT_EQ(1, second->RefCount()) << "resetting to the held object drops the extra reference";
  EXPECT_EQ(1u, PoolTotal());

  ref.Reset(nullptr);
  EXPECT_EQ(nullptr, ref.get());
  EXPECT_EQ(2u, PoolTotal());
  EXPECT_TRUE(destroyed_.empty());
}

TEST_F(ObjectTest, RefDetachHandsOverTheReference) {
  Counted* object = NewCounted(1, &destroyed_);
  Counted* detached;
  {
    Ref<Counted> ref = Ref<Counted>::Adopt(object);
    detached = ref.Detach();
    EXPECT_EQ(nullptr, ref.get());
    EXPECT_FALSE(ref);
  }
  EXPECT_EQ(object, detached);
  EXPECT_EQ(1, object->RefCount());
  EXPECT_TRUE(destroyed_.empty());
  Release(detached);
  EXPECT_EQ(std::vector<int>{1}, destroyed_);
}

TEST_F(ObjectTest, RefClearReleasesAtOnceWithoutThePool) {
  Counted* shared = NewCounted(1, &destroyed_);
  Ref<Counted> other(shared);
  Ref<Counted> last = Ref<Counted>::Adopt(NewCounted(2, &destroyed_));
  const uint32_t pooled = PoolTotal();

  other.Clear();
  EXPECT_EQ(nullptr, other.get());
  EXPECT_EQ(1, shared->RefCount());
  last.Clear();
  EXPECT_EQ(std::vector<int>{2}, destroyed_) << "the last reference goes now";
  EXPECT_EQ(pooled, PoolTotal()) << "nothing was autoreleased";
  last.Clear();  // an empty Ref stays empty
  EXPECT_FALSE(last);
  Release(shared);
}

// A pointer becomes a Ref only by saying so: Ref<T>(p) retains, Ref<T>::Adopt(p) takes over.
static_assert(!std::is_convertible_v<Counted*, Ref<Counted>>);
static_assert(std::is_constructible_v<Ref<Counted>, Counted*>);

// ---------------------------------------------------------------------------------------------
// Default operations and class names

TEST_F(ObjectTest, DefaultEqualsIsIdentityAndHashIsTheAddress) {
  Ref<Counted> a = Ref<Counted>::Adopt(NewCounted(5, nullptr));
  Ref<Counted> b = Ref<Counted>::Adopt(NewCounted(5, nullptr));  // same content, other object
  EXPECT_TRUE(a->Equals(a.get()));
  EXPECT_FALSE(a->Equals(b.get()));
  EXPECT_FALSE(b->Equals(a.get()));
  EXPECT_FALSE(a->Equals(nullptr));
  EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.get())), a->Hash());
  EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b.get())), b->Hash());
}

TEST_F(ObjectTest, DefaultDescriptionIsClassNameAndAddress) {
  Ref<Counted> counted = Ref<Counted>::Adopt(NewCounted(5, nullptr));
  struct Case {
    const IOXType* object;
    const char* className;
  };
  const Case cases[] = {
      {counted.get(), "oxcore::rttest::Counted"},
      {io::StdStream::StdError(), "oxcore::io::StdStream"},
      {base::Malloc::Instance(), "oxcore::base::Malloc"},
  };
  for (const Case& c : cases) {
    const std::string expected =
        std::string("<") + c.className + " " + rttest::PointerText("%#p", c.object) + ">";
    EXPECT_EQ(expected, rttest::DescriptionOf(c.object)) << c.className;
  }
}

TEST_F(ObjectTest, ClassNameIsTheQualifiedNameOfTheType) {
  struct Case {
    const std::type_info& type;
    const char* name;
  };
  const Case cases[] = {
      {typeid(IOXType), "oxcore::IOXType"},
      {typeid(base::OXIllegalState), "oxcore::base::OXIllegalState"},
      {typeid(base::AutoReleasePool), "oxcore::base::AutoReleasePool"},
      {typeid(util::BackTrace), "oxcore::util::BackTrace"},
      {typeid(rttest::Counted), "oxcore::rttest::Counted"},
      // A struct: this runtime's type names carry no keyword, so nothing is added or removed.
      {typeid(thread::TLS::Base), "oxcore::thread::TLS::Base"},
  };
  for (const Case& c : cases) {
    const uint32_t before = PoolTotal();
    data::IOXString* name = base::ClassName(c.type);
    ASSERT_NE(nullptr, name) << c.name;
    EXPECT_EQ(c.name, rttest::TextOf(name));
    EXPECT_EQ(before + 1, PoolTotal()) << c.name << ": ClassName returns it autoreleased";
    EXPECT_EQ(c.name, rttest::ClassNameOf(c.type));
  }
}

TEST_F(ObjectTest, ClassNameOfAnObjectIsItsMostDerivedClass) {
  Ref<Counted> counted = Ref<Counted>::Adopt(NewCounted(5, nullptr));
  const IOXType* seenAsRoot = counted.get();
  EXPECT_EQ("oxcore::rttest::Counted", rttest::ClassNameOf(typeid(*seenAsRoot)));
}

}  // namespace
}  // namespace oxcore
