/*
 * Checks the boxed numbers, Bool and Nil: which values come from shared immortal objects and which
 * are newly made, how the accessors convert, and how equality, hashes and descriptions behave
 * across the kinds. The table-driven tests fill their tables with objects autoreleased into the
 * fixture's scope, so a table can hold plain pointers. Equality and hashing belong together,
 * because numbers of different kinds that compare equal must share a hash. Two numbers made during
 * static initialization are kept in globals and compared by address with objects requested once
 * the tests run.
 */
#include "oxcore/data/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "tests/support/sys_support.h"

namespace oxcore::data {
namespace {

using systest::DescriptionOf;

// NaN differs from itself under ==, so it is only passed to NewDouble here, and the results are
// judged through IsDouble, Equals, Hash and the accessors.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Made by a static initializer, which may run before the process start-up has built the caches.
Int* const gEarlySeven = NewInt(7);
Uint* const gEarlyZero = NewUint(uint32_t{0});

class NumberTest : public ::testing::Test {
 protected:
  // Keeps the objects made with kAutoRelease alive until the fixture is destroyed after the test
  // body, so raw pointers to them stay usable throughout a test.
  base::AutoReleaseScope pool_;
};

TEST_F(NumberTest, SmallIntegersAreSharedImmortalObjects) {
  // Read before the first request, so that one comparison at the end covers both loops and all the
  // creation forms used in them.
  const uint64_t before = base::HeapAllocationCount();
  for (int32_t value = -1; value <= 9; ++value) {
    Int* first = NewInt(value);
    EXPECT_EQ(first, NewInt(static_cast<int64_t>(value))) << value;
    EXPECT_EQ(first, NewInt(kAutoRelease, value)) << value;
    EXPECT_TRUE(first->IsImmortal()) << value;
    EXPECT_EQ(first->Int64Value(), value);
    // Releasing before retaining is the harsher order: if the count were really kept, the release
    // could drop the last reference. For an immortal object both calls must leave the count at
    // kImmortal.
    Release(first);
    Retain(first);
    EXPECT_EQ(first->RefCount(), base::OXMemory::kImmortal);
  }
  for (uint32_t value = 0; value <= 9; ++value) {
    Uint* first = NewUint(value);
    EXPECT_EQ(first, NewUint(static_cast<uint64_t>(value))) << value;
    EXPECT_TRUE(first->IsImmortal()) << value;
    EXPECT_EQ(first->Uint64Value(), value);
  }
  EXPECT_EQ(base::HeapAllocationCount(), before) << "shared numbers must not allocate";
}

TEST_F(NumberTest, OtherIntegersAreNewObjects) {
  // -2 and 10 lie just outside the shared range of -1 to 9. The low 32 bits of 2^32 and of
  // INT64_MIN are all zero, so a lookup that cut the value to 32 bits would wrongly return the
  // shared 0.
  const int64_t values[] = {-2, 10, int64_t{1} << 32, INT64_MIN};
  for (int64_t value : values) {
    // Adopt takes over the reference that NewInt hands out, which is why the count below is 1 and
    // not 2. Both objects are alive at the same time, so different addresses cannot be hidden by
    // reuse of freed memory.
    Ref<Int> a = Ref<Int>::Adopt(NewInt(value));
    Ref<Int> b = Ref<Int>::Adopt(NewInt(value));
    EXPECT_NE(a.get(), b.get()) << value;
    EXPECT_EQ(a->RefCount(), 1) << value;
    EXPECT_TRUE(a->Equals(b)) << value;
  }
  Ref<Uint> u = Ref<Uint>::Adopt(NewUint(uint32_t{10}));
  EXPECT_EQ(u->RefCount(), 1);
  EXPECT_NE(u.get(), NewUint(kAutoRelease, uint32_t{10}));
}

TEST_F(NumberTest, ZeroDoublesGiveTheSharedIntZero) {
  // Both zeros compare equal to 0.0, and the sign is lost on purpose of the sharing: -0.0 also
  // describes itself as "0". The result type is IOXNumber because NewDouble may hand back an Int.
  for (double zero : {0.0, -0.0}) {
    IOXNumber* number = NewDouble(zero);
    EXPECT_EQ(number, NewInt(0)) << zero;
    EXPECT_TRUE(number->IsInt());
    EXPECT_FALSE(number->IsDouble());
    EXPECT_EQ(DescriptionOf(number), "0");
  }
  // NaN is not equal to zero, so it must not be folded into the shared Int and stays a double.
  Ref<IOXNumber> nan = Ref<IOXNumber>::Adopt(NewDouble(kNaN));
  EXPECT_TRUE(nan->IsDouble());
}

TEST_F(NumberTest, Accessors) {
  IOXNumber* big = NewInt(kAutoRelease, int64_t{1} << 32);
  EXPECT_TRUE(big->Is64Bit());
  EXPECT_EQ(big->IntValue(), 0);
  EXPECT_EQ(big->DoubleValue(), 4294967296.0);

  struct Case {
    const char* name;
    IOXNumber* number;
    bool is64Bit;
    int32_t intValue;
    uint32_t uintValue;
    int64_t int64Value;
    uint64_t uint64Value;
  };
  // Integers narrow by keeping their low bits: INT32_MAX + 1 is 0x80000000, which reads as
  // INT32_MIN. Doubles drop their fraction toward zero, so -3.7 gives -3. Out of range they stop
  // at the limit: 1e300 becomes INT64_MAX, whose low 32 bits are all ones, hence an IntValue of
  // -1, while -1e300 becomes INT64_MIN with low bits of zero. NaN gives 0. Is64Bit is true for the
  // doubles whatever their size.
  const Case cases[] = {
      {"Int INT32_MIN", NewInt(kAutoRelease, INT32_MIN), false, INT32_MIN, 0x80000000u, INT32_MIN,
       0xFFFFFFFF80000000u},
      {"Int INT32_MAX + 1", NewInt(kAutoRelease, int64_t{INT32_MAX} + 1), true, INT32_MIN,
       0x80000000u, int64_t{INT32_MAX} + 1, 0x80000000u},
      {"Int -1", NewInt(kAutoRelease, -1), false, -1, 0xFFFFFFFFu, -1, UINT64_MAX},
      {"Uint 4294967295", NewUint(kAutoRelease, uint32_t{4294967295u}), false, -1, 0xFFFFFFFFu,
       4294967295, 4294967295u},
      {"Uint 2^32", NewUint(kAutoRelease, uint64_t{1} << 32), true, 0, 0, int64_t{1} << 32,
       uint64_t{1} << 32},
      {"Uint max", NewUint(kAutoRelease, UINT64_MAX), true, -1, 0xFFFFFFFFu, -1, UINT64_MAX},
      {"Double -3.7", NewDouble(kAutoRelease, -3.7), true, -3, 0xFFFFFFFDu, -3,
       0xFFFFFFFFFFFFFFFDu},
      {"Double 2.9", NewDouble(kAutoRelease, 2.9), true, 2, 2, 2, 2},
      {"Double NaN", NewDouble(kAutoRelease, kNaN), true, 0, 0, 0, 0},
      {"Double 1e300", NewDouble(kAutoRelease, 1e300), true, -1, 0xFFFFFFFFu, INT64_MAX,
       UINT64_MAX},
      {"Double -1e300", NewDouble(kAutoRelease, -1e300), true, 0, 0, INT64_MIN,
       0x8000000000000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number->Is64Bit(), c.is64Bit) << c.name;
    EXPECT_EQ(c.number->IntValue(), c.intValue) << c.name;
    EXPECT_EQ(c.number->UintValue(), c.uintValue) << c.name;
    EXPECT_EQ(c.number->Int64Value(), c.int64Value) << c.name;
    EXPECT_EQ(c.number->Uint64Value(), c.uint64Value) << c.name;
  }

  // The same value in each kind, in the order the index checks below rely on. 100.0 stays a Double
  // although it is integral; an integral value alone does not turn it into an Int.
  IOXNumber* kinds[] = {NewInt(kAutoRelease, 100), NewUint(kAutoRelease, uint32_t{100}),
                        NewDouble(kAutoRelease, 100.0)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kinds[i]->IsInt(), i == 0);
    EXPECT_EQ(kinds[i]->IsUint(), i == 1);
    EXPECT_EQ(kinds[i]->IsDouble(), i == 2);
    EXPECT_EQ(kinds[i]->DoubleValue(), 100.0);
  }
}

TEST_F(NumberTest, EqualityAcrossKinds) {
  // From 2^53 on, a double can no longer hold every integer: 2^53 + 1 rounds to 2^53 when
  // converted. Comparing by converting the integer to double would therefore report a false match.
  constexpr double kTwo53 = 9007199254740992.0;
  struct Case {
    const char* name;
    const IOXType* a;
    const IOXType* b;
    bool equal;
  };
  // Int -1 equals Uint max because the two have the same 64 bits. A double is compared by value
  // instead: -2.0 equals Int -2 but not Uint max - 1, although those two integers share their
  // bits.
  const Case cases[] = {
      {"Int 3 / Double 3.0", NewInt(kAutoRelease, 3), NewDouble(kAutoRelease, 3.0), true},
      {"Int 3 / Uint 3", NewInt(kAutoRelease, 3), NewUint(kAutoRelease, uint32_t{3}), true},
      {"Int 3 / Double 3.5", NewInt(kAutoRelease, 3), NewDouble(kAutoRelease, 3.5), false},
      {"Int 1000 / Int 1000", NewInt(kAutoRelease, 1000), NewInt(kAutoRelease, 1000), true},
      {"Int 1000 / Int 1001", NewInt(kAutoRelease, 1000), NewInt(kAutoRelease, 1001), false},
      {"Int -1 / Uint max", NewInt(kAutoRelease, -1), NewUint(kAutoRelease, UINT64_MAX), true},
      {"NaN / NaN", NewDouble(kAutoRelease, kNaN), NewDouble(kAutoRelease, kNaN), true},
      {"NaN / 1.0", NewDouble(kAutoRelease, kNaN), NewDouble(kAutoRelease, 1.0), false},
      {"NaN / Int 0", NewDouble(kAutoRelease, kNaN), NewInt(kAutoRelease, 0), false},
      {"Double 2.5 / Double 2.5", NewDouble(kAutoRelease, 2.5), NewDouble(kAutoRelease, 2.5), true},
      {"Double -2 / Int -2", NewDouble(kAutoRelease, -2.0), NewInt(kAutoRelease, -2), true},
      {"Double -2 / Uint max - 1", NewDouble(kAutoRelease, -2.0),
       NewUint(kAutoRelease, UINT64_MAX - 1), false},
      {"Double 2^32 / Int 2^32", NewDouble(kAutoRelease, 4294967296.0),
       NewInt(kAutoRelease, int64_t{1} << 32), true},
      {"Double 2^63 / Uint 2^63", NewDouble(kAutoRelease, 9223372036854775808.0),
       NewUint(kAutoRelease, uint64_t{1} << 63), true},
      {"Double -2^63 / Int min", NewDouble(kAutoRelease, -9223372036854775808.0),
       NewInt(kAutoRelease, INT64_MIN), true},
      // A double equals only the integer it holds exactly, not every integer that rounds to it.
      {"Double 2^53 / Int 2^53", NewDouble(kAutoRelease, kTwo53),
       NewInt(kAutoRelease, int64_t{1} << 53), true},
      {"Double 2^53 / Int 2^53 + 1", NewDouble(kAutoRelease, kTwo53),
       NewInt(kAutoRelease, (int64_t{1} << 53) + 1), false},
      {"Int 1 / Bool true", NewInt(kAutoRelease, 1), Bool::Instance(true), false},
      {"Int 0 / Bool false", NewInt(kAutoRelease, 0), Bool::Instance(false), false},
      {"Int 0 / Nil", NewInt(kAutoRelease, 0), Nil::Instance(), false},
      {"Int 1 / string 1", NewInt(kAutoRelease, 1), Literal("1"), false},
      {"Int 1 / null", NewInt(kAutoRelease, 1), nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a->Equals(c.b), c.equal) << c.name;
    // A null pointer can be an argument but not the receiver, so that case runs in one direction.
    // The reversed call also makes Bool, Nil and the string refuse a number.
    if (c.b != nullptr) {
      EXPECT_EQ(c.b->Equals(c.a), c.equal) << c.name << " (reversed)";
    }
    if (c.equal) {  // equal numbers must land in the same map bucket
      EXPECT_EQ(c.a->Hash(), c.b->Hash()) << c.name;
    }
  }
}

TEST_F(NumberTest, Hashes) {
  struct Case {
    const char* name;
    const IOXNumber* number;
    uint32_t hash;
  };
  // An integer hashes to the low 32 bits of its magnitude, read as a signed 64-bit value: Uint max
  // reads as -1 and gives 1, like the Int -1 it equals. A fraction is scaled by 2^32 - 1 and added
  // to the integral part, ignoring the sign: 3.5 gives 3 + 2147483647 = 2147483650. An integral
  // double within the integers' range follows the integer rule, so 2^32 + 5 gives 5, where the
  // modulus 2^32 - 1 would give 6.
  const Case cases[] = {
      {"Int 3", NewInt(kAutoRelease, 3), 3},
      {"Double 3.0", NewDouble(kAutoRelease, 3.0), 3},
      {"Double 3.5", NewDouble(kAutoRelease, 3.5), 2147483650u},
      {"Double -3.5", NewDouble(kAutoRelease, -3.5), 2147483650u},
      {"Double 0.5", NewDouble(kAutoRelease, 0.5), 2147483647u},
      // 0.6 * (2^32 - 1) is 2576980377 as a double; in x87 precision it stays just below.
      {"Double 0.6", NewDouble(kAutoRelease, 0.6), 2576980377u},
      {"Double -0.6", NewDouble(kAutoRelease, -0.6), 2576980377u},
      {"Double 4294967294", NewDouble(kAutoRelease, 4294967294.0), 4294967294u},
      {"Int -7", NewInt(kAutoRelease, -7), 7},
      {"Int min", NewInt(kAutoRelease, INT64_MIN), 0},
      {"Int -1", NewInt(kAutoRelease, -1), 1},
      {"Int 2^32 + 5", NewInt(kAutoRelease, (int64_t{1} << 32) + 5), 5},
      {"Uint max", NewUint(kAutoRelease, UINT64_MAX), 1},
      {"Uint 2^63", NewUint(kAutoRelease, uint64_t{1} << 63), 0},
      {"Uint 7", NewUint(kAutoRelease, uint32_t{7}), 7},
      {"Double 2^32 + 5", NewDouble(kAutoRelease, 4294967301.0), 5},
      // Beyond the integers' range: the integral part modulo 2^32 - 1.
      {"Double 2^64", NewDouble(kAutoRelease, 18446744073709551616.0),
       static_cast<uint32_t>(std::fmod(18446744073709551616.0, 4294967295.0))},
      {"Double 3 * 2^70 + 2^30",
       NewDouble(kAutoRelease, 3 * 1180591620717411303424.0 + 1073741824.0),
       static_cast<uint32_t>(std::fmod(3 * 1180591620717411303424.0 + 1073741824.0, 4294967295.0))},
      {"Double 1e300", NewDouble(kAutoRelease, 1e300),
       static_cast<uint32_t>(std::fmod(1e300, 4294967295.0))},
      {"Double max", NewDouble(kAutoRelease, 1.7976931348623157e308),
       static_cast<uint32_t>(std::fmod(1.7976931348623157e308, 4294967295.0))},
      // Non-integral beyond 2^32: integral part modulo 2^32 - 1 plus the scaled fraction.
      {"Double 4294967297.5", NewDouble(kAutoRelease, 4294967297.5), 2 + 2147483647u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.number->Hash(), c.hash) << c.name;

  // NaNs are equal to each other, so they must hash alike.
  EXPECT_EQ(NewDouble(kAutoRelease, kNaN)->Hash(), NewDouble(kAutoRelease, -kNaN)->Hash());
}

TEST_F(NumberTest, Descriptions) {
  struct Case {
    const IOXType* object;
    const char* text;
  };
  // The 64-bit limits matter here: the magnitude of INT64_MIN does not fit an int64_t, and
  // UINT64_MAX printed as signed would come out as -1. Doubles are written with six decimals.
  const Case cases[] = {
      {NewInt(kAutoRelease, -5), "-5"},
      {NewInt(kAutoRelease, 0), "0"},
      {NewInt(kAutoRelease, 1234567), "1234567"},
      {NewInt(kAutoRelease, INT64_MIN), "-9223372036854775808"},
      {NewInt(kAutoRelease, INT64_MAX), "9223372036854775807"},
      {NewUint(kAutoRelease, UINT64_MAX), "18446744073709551615"},
      {NewUint(kAutoRelease, uint32_t{42}), "42"},
      {NewDouble(kAutoRelease, 2.5), "2.500000"},
      {NewDouble(kAutoRelease, -0.125), "-0.125000"},
      {Bool::Instance(false), "false"},
      {Bool::Instance(true), "true"},
      {Nil::Instance(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescriptionOf(c.object), c.text);
}

TEST_F(NumberTest, BoolAndNilAreSingletons) {
  Bool* yes = Bool::Instance(true);
  Bool* no = Bool::Instance(false);
  EXPECT_EQ(yes, Bool::Instance(true));
  EXPECT_EQ(no, Bool::Instance(false));
  EXPECT_NE(yes, no);
  EXPECT_TRUE(yes->BoolValue());
  EXPECT_FALSE(no->BoolValue());
  EXPECT_FALSE(yes->Equals(no));
  EXPECT_TRUE(yes->IsImmortal());
  EXPECT_TRUE(no->IsImmortal());

  Nil* nil = Nil::Instance();
  EXPECT_EQ(nil, Nil::Instance());
  EXPECT_TRUE(nil->IsImmortal());
  EXPECT_TRUE(nil->Equals(nil));
  EXPECT_FALSE(nil->Equals(no));
  // Neither call may lower the count of the singleton, since every later Instance() call hands out
  // this same object.
  Release(nil);
  AutoRelease(nil);
  EXPECT_EQ(nil->RefCount(), base::OXMemory::kImmortal);
}

TEST_F(NumberTest, SharedNumbersExistDuringStaticInitialization) {
  // Equal addresses show that the cache in use now is the one that served the static initializers;
  // a cache rebuilt elsewhere at start-up would leave the early pointers outside it.
  EXPECT_EQ(gEarlySeven, NewInt(7));
  EXPECT_TRUE(gEarlySeven->IsImmortal());
  EXPECT_EQ(gEarlySeven->Int64Value(), 7);
  EXPECT_EQ(gEarlyZero, NewUint(uint32_t{0}));
  EXPECT_EQ(NewDouble(0.0), NewInt(0));
}

TEST_F(NumberTest, BuildingTheCachesAgainChangesNothing) {
  Int* zero = NewInt(0);
  Uint* nine = NewUint(uint32_t{9});
  // Pointers to shared numbers are held without counting, so a second build must keep the same
  // objects in place. The addresses saved above are compared with fresh requests to prove it.
  BuildNumberCaches();
  EXPECT_EQ(NewInt(0), zero);
  EXPECT_EQ(NewUint(uint32_t{9}), nine);
  EXPECT_EQ(zero->Int64Value(), 0);
}

}  // namespace
}  // namespace oxcore::data
