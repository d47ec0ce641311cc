// Byte data: Data and DataWrapper, their shared equality, hash and description, the in-place
// DataBuffer and the creation checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "tests/support/sys_support.h"

namespace oxcore::data {
namespace {

using systest::CountingAllocator;
using systest::DefaultDescriptionOf;
using systest::DescriptionOf;
using systest::Narrow;

// Objects made with kAutoRelease need a live pool. It is a member, so it opens before a test body
// runs and drains when the fixture is destroyed after it; until then each autoreleased object
// holds one reference of the pool.
class DataTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

// Byte i holds i modulo 256, so the digits of a dump tell which offsets it came from: the last
// eight bytes of Sequence(40) print as 2021222324252627.
std::vector<uint8_t> Sequence(int count) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  return bytes;
}

TEST_F(DataTest, DescriptionShowsAtMostTwentyFourBytes) {
  struct Case {
    int length;
    const char* suffix;
  };
  // The lengths stand on both sides of the cut. Up to 23 bytes print in full; from 24 on the first
  // sixteen and the last eight print around an ellipsis. At 24 the two halves meet exactly (16 +
  // 8), so no byte is left out although the ellipsis is there.
  const Case kCases[] = {
      {0, " { length = 0, bytes = 0x}"},
      {3, " { length = 3, bytes = 0x000102}"},
      {23, " { length = 23, bytes = 0x000102030405060708090a0b0c0d0e0f10111213141516}"},
      {24,
       " { length = 24, bytes = 0x0001020304050607"
       "08090a0b0c0d0e0f ... 1011121314151617}"},
      {40,
       " { length = 40, bytes = 0x0001020304050607"
       "08090a0b0c0d0e0f ... 2021222324252627}"},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = Sequence(c.length);
    Data* data = NewData(kAutoRelease, bytes.data(), c.length);
    EXPECT_EQ(DescriptionOf(data), DefaultDescriptionOf(data) + c.suffix) << "length " << c.length;
  }
  // The 0xfe checks that a byte prints as two unsigned lower-case digits; a sign-extended one
  // would come out longer.
  const uint8_t kOneTwoThree[] = {1, 2, 3, 0xfe};
  Data* data = NewData(kAutoRelease, kOneTwoThree, 4);
  EXPECT_EQ(DescriptionOf(data), DefaultDescriptionOf(data) + " { length = 4, bytes = 0x010203fe}");
  // rfind with start position 0 can match at index 0 alone, which makes this a starts-with check
  // on the class name.
  EXPECT_EQ(DefaultDescriptionOf(data).rfind("<oxcore::data::Data ", 0), 0u);
}

TEST_F(DataTest, HashIsTheElfHashOfTheFirstSixteenBytes) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  // Each step shifts the hash left by four bits and adds the next byte: "abc" gives 97, then 97 *
  // 16 + 98 = 1650, then 1650 * 16 + 99 = 26499. The last two rows differ only behind the
  // sixteenth byte and share one value.
  const Case kCases[] = {
      {"", 0u},
      {"a", 97u},
      {"abc", 26499u},
      {"abcdefgh", 0x089ABAA8u},  // the top nibble is folded back
      {"0123456789abcdef", 0x09033456u},
      {"0123456789abcdefXYZ", 0x09033456u},
  };
  for (const Case& c : kCases) {
    const int32_t length = static_cast<int32_t>(std::strlen(c.text));
    EXPECT_EQ(NewData(kAutoRelease, c.text, length)->Hash(), c.hash) << c.text;
  }
}

TEST_F(DataTest, BytesBehindTheSixteenthDoNotHash) {
  std::vector<uint8_t> a = Sequence(20);
  std::vector<uint8_t> b = a;
  // Index 18 is the nineteenth byte and so lies outside the hashed prefix. The hashes agree while
  // the contents do not, so Equals has to compare the bytes and cannot rely on the hash.
  b[18] = 0xFF;
  Data* first = NewData(kAutoRelease, a.data(), 20);
  Data* second = NewData(kAutoRelease, b.data(), 20);
  EXPECT_EQ(first->Hash(), second->Hash());
  EXPECT_FALSE(first->Equals(second));
  // Index 15 is the last byte that hashes. The first object holds its own copy of its bytes, so
  // editing the vector again leaves it as it was.
  b[15] = 0xFF;
  EXPECT_NE(first->Hash(), NewData(kAutoRelease, b.data(), 20)->Hash());
}

TEST_F(DataTest, EqualityComparesBytesAcrossBothClasses) {
  const char kText[] = "payload";
  Data* data = NewData(kAutoRelease, kText, 7);
  // The wrapper hands its block back to the allocator it is given, so the block has to come from
  // that same allocator.
  void* block = base::Malloc::Instance()->Allocate(7);
  std::memcpy(block, kText, 7);
  DataWrapper* wrapper = NewDataWrapper(kAutoRelease, block, 7, base::Malloc::Instance());
  EXPECT_TRUE(data->Equals(wrapper));
  EXPECT_TRUE(wrapper->Equals(data));
  EXPECT_EQ(data->Hash(), wrapper->Hash());
  EXPECT_TRUE(data->Equals(data));
  EXPECT_FALSE(data->Equals(nullptr));
  // An object that holds no bytes is unequal by its class. The next two checks cover a shorter
  // length with the same beginning, and the same length with one byte changed.
  EXPECT_FALSE(data->Equals(base::Malloc::Instance()));
  EXPECT_FALSE(data->Equals(NewData(kAutoRelease, kText, 6)));
  EXPECT_FALSE(data->Equals(NewData(kAutoRelease, "paYload", 7)));
  EXPECT_TRUE(NewData(kAutoRelease, nullptr, 0)->Equals(NewData(kAutoRelease, nullptr, 0)));
}

TEST_F(DataTest, CopyIsTheObjectItself) {
  Data* data = NewData(kAutoRelease, "x", 1);
  EXPECT_EQ(data->RefCount(), 1);
  // Copy of immutable data hands out the same object with one more reference, which the caller
  // owns and has to release. The count goes from the pool's 1 to 2.
  IOXType* copy = data->Copy();
  EXPECT_EQ(copy, data);
  EXPECT_EQ(data->RefCount(), 2);
  Release(copy);
}

TEST_F(DataTest, NewDataCopiesInOneAllocation) {
  char bytes[] = "abcdef";
  const uint64_t start = base::HeapAllocationCount();
  Data* data = NewData(bytes, 6);
  EXPECT_EQ(base::HeapAllocationCount(), start + 1);
  // Changing the source after the call shows that the data holds its own bytes. They start
  // kDataHeaderBytes into the object's own block, which is why one allocation is enough.
  bytes[0] = 'z';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->Bytes()), 6), "abcdef");
  EXPECT_EQ(data->Length(), 6);
  EXPECT_EQ(data->Bytes(), reinterpret_cast<const uint8_t*>(data) + kDataHeaderBytes);
  Release(data);
}

TEST_F(DataTest, NewDataChecksItsBuffer) {
  // A null pointer is accepted as long as the length is 0; with a positive length it throws.
  EXPECT_EQ(NewData(kAutoRelease, nullptr, 0)->Length(), 0);
  EXPECT_THROW(NewData(nullptr, 3), base::OXNullPtr);
  try {
    NewData("abc", -2);
    ADD_FAILURE() << "NewData returned";
  } catch (const base::OXIllegalArgument& error) {
    EXPECT_EQ(Narrow(error.Message()), "length < 0");
  }
}

TEST_F(DataTest, DataBufferBecomesTheDataInPlace) {
  DataBuffer buffer(8);
  EXPECT_EQ(buffer.Capacity(), 8);
  // The pointer stays valid across Finish, because the block that holds the area becomes the Data
  // object itself. Finish makes no allocation and hands the caller one reference to release.
  uint8_t* area = buffer.Area();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(area[i], 0) << "byte " << i;
  std::memcpy(area, "abcdWXYZ", 8);
  const uint64_t start = base::HeapAllocationCount();
  Data* data = buffer.Finish(4);  // the padding stays behind the length
  EXPECT_EQ(base::HeapAllocationCount(), start);
  EXPECT_EQ(data->Bytes(), area);
  EXPECT_EQ(data->Length(), 4);
  EXPECT_EQ(data->RefCount(), 1);
  EXPECT_TRUE(data->Equals(NewData(kAutoRelease, "abcd", 4)));
  Release(data);
}

TEST_F(DataTest, FinishChecksTheLengthAndKeepsTheBlockOnFailure) {
  {
    // The full capacity is the largest length that Finish accepts.
    DataBuffer full(8);
    Data* data = full.Finish(8);
    EXPECT_EQ(data->Length(), 8);
    Release(data);
  }
  DataBuffer buffer(8);
  // The upper end in the message is exclusive, so a capacity of 8 reports [0:9]: 8 is allowed and
  // 9 is the first length refused.
  const int32_t kBad[] = {9, -1, INT32_MIN};
  for (int32_t length : kBad) {
    try {
      buffer.Finish(length);
      ADD_FAILURE() << "Finish(" << length << ") returned";
    } catch (const base::OXOutOfRange& error) {
      EXPECT_EQ(Narrow(error.Message()),
                "Index out of bounds " + std::to_string(length) + "  [0:9]");
    }
  }
  // Still usable after the failures; an unfinished buffer frees its block (sanitizers check).
  Data* data = buffer.Finish(0);
  EXPECT_EQ(data->Length(), 0);
  Release(data);
  DataBuffer abandoned(100);
  EXPECT_THROW(DataBuffer(-1), base::OXIllegalArgument);
}

// Small and large limits alike: the area never moves, keeps its bytes, and counts each size it
// takes as one allocation of that size, as a block of the C heap that grows does.
TEST_F(DataTest, GrowingBufferGrowsInPlaceAndCountsEachSize) {
  struct Case {
    int32_t first;
    int32_t limit;
  };
  const Case kCases[] = {{16, 1000},
                         {DataBuffer::kInPlaceFrom, 4 * DataBuffer::kInPlaceFrom + 4},
                         {DataBuffer::kInPlaceFrom, 64 * 1024 * 1024}};
  // These bytes lie ahead of the area in a block and count with each size the buffer takes.
  const int32_t header = kDataPrefixBytes + kDataHeaderBytes;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    const uint64_t count = base::HeapAllocationCount();
    const uint64_t bytes = base::HeapAllocationBytes();
    DataBuffer buffer(c.first, DataBuffer::GrowInPlace{c.limit});
    EXPECT_EQ(base::HeapAllocationCount(), count + 1);
    EXPECT_EQ(base::HeapAllocationBytes(), bytes + static_cast<uint64_t>(header + c.first));
    uint8_t* area = buffer.Area();
    std::memset(area, 0x5A, static_cast<std::size_t>(c.first));
    // Doubles the size but stays within the limit; the first row goes from 16 to 32.
    const int32_t second = c.first * 2 < c.limit ? c.first * 2 : c.limit;
    uint8_t* grown = buffer.Grow(second);
    // Only a limit above kInPlaceFrom promises a fixed address. With the small limit the area may
    // move, so the code below goes on with the pointer that Grow returned.
    if (c.limit > DataBuffer::kInPlaceFrom) {
      EXPECT_EQ(grown, area);
    }
    EXPECT_EQ(base::HeapAllocationCount(), count + 2);
    // Both sizes count in full and not just the difference: the first row adds 16 + 32 bytes and
    // two headers.
    EXPECT_EQ(base::HeapAllocationBytes(),
              bytes + static_cast<uint64_t>(2 * header + c.first + second));
    // Fills the new part alone, so the 0x5A bytes read back below prove that Grow carried the old
    // contents over.
    std::memset(grown + c.first, 0xA5, static_cast<std::size_t>(second - c.first));
    Data* data = buffer.Finish(second - 1);
    ASSERT_EQ(data->Length(), second - 1);
    EXPECT_EQ(data->Bytes(), grown);
    EXPECT_EQ(data->Bytes()[0], 0x5A);
    EXPECT_EQ(data->Bytes()[c.first - 1], 0x5A);
    EXPECT_EQ(data->Bytes()[c.first], 0xA5);
    EXPECT_EQ(data->Bytes()[second - 2], 0xA5);
    // Read right before the release, so that blocks given back during growth do not count here.
    const uint64_t frees = base::HeapFreeCount();
    Release(data);
    EXPECT_EQ(base::HeapFreeCount(), frees + 1);  // one block given back, wherever it lay
  }
  // Abandoned before Finish, grown or not: the pages go back (sanitizers check the heap's), and
  // each counts as one block given back.
  const uint64_t frees = base::HeapFreeCount();
  { DataBuffer abandoned(DataBuffer::kInPlaceFrom, DataBuffer::GrowInPlace{1 << 20}); }
  {
    DataBuffer abandoned(DataBuffer::kInPlaceFrom, DataBuffer::GrowInPlace{1 << 20});
    abandoned.Grow(1 << 20);
  }
  EXPECT_EQ(base::HeapFreeCount(), frees + 2);
  EXPECT_THROW(DataBuffer(8, DataBuffer::GrowInPlace{4}), base::OXIllegalArgument);
}

TEST_F(DataTest, NewDataWrapperChecksInOrder) {
  auto* allocator = new CountingAllocator;
  char bytes[4] = {};
  struct Case {
    const char* name;
    void* bytes;
    int32_t length;
    base::IOXAllocator* allocator;
    const char* expected;  // exception kind: "length", "null" or nullptr for success
  };
  // The length is checked before the pointers, so a row with both faults reports the length. An
  // allocator is required even when there are no bytes, while null bytes are fine with length 0.
  const Case kCases[] = {
      {"empty", nullptr, 0, allocator, nullptr},
      {"negative", bytes, -1, allocator, "length"},
      {"negative without allocator", bytes, -1, nullptr, "length"},
      {"null bytes", nullptr, 5, allocator, "null"},
      {"null allocator", bytes, 5, nullptr, "null"},
      {"empty without allocator", nullptr, 0, nullptr, "null"},
  };
  for (const Case& c : kCases) {
    std::string outcome = "none";
    try {
      DataWrapper* wrapper = NewDataWrapper(c.bytes, c.length, c.allocator);
      EXPECT_EQ(wrapper->Length(), c.length) << c.name;
      EXPECT_EQ(wrapper->Allocator(), c.allocator) << c.name;
      Release(wrapper);
    } catch (const base::OXIllegalArgument& error) {
      outcome = "length";
      EXPECT_EQ(Narrow(error.Message()), "length < 0") << c.name;
    } catch (const base::OXNullPtr& error) {
      outcome = "null";
      EXPECT_EQ(Narrow(error.Message()), "") << c.name;
    }
    EXPECT_EQ(outcome, c.expected != nullptr ? c.expected : "none") << c.name;
  }
  Release(allocator);
}

TEST_F(DataTest, WrapperGivesItsBlockBackExactlyOnce) {
  auto* allocator = new CountingAllocator;
  void* block = allocator->Allocate(12);
  std::memcpy(block, "twelve bytes", 12);
  DataWrapper* wrapper = NewDataWrapper(block, 12, allocator);
  // One reference belongs to the test and one to the wrapper, which needs the allocator until it
  // has given the block back.
  EXPECT_EQ(allocator->RefCount(), 2);
  EXPECT_EQ(wrapper->Bytes(), block);  // adopted, not copied
  IOXType* copy = wrapper->Copy();
  Release(wrapper);
  // The copy is a second reference to the same wrapper, so the block may go only after both are
  // released.
  EXPECT_TRUE(allocator->freed.empty());
  Release(copy);
  ASSERT_EQ(allocator->freed.size(), 1u);
  EXPECT_EQ(allocator->freed[0], block);
  EXPECT_EQ(allocator->RefCount(), 1);
  Release(allocator);
}

TEST_F(DataTest, EmptyWrapperStillReturnsItsBlock) {
  auto* allocator = new CountingAllocator;
  void* block = allocator->Allocate(0);  // a real block for a zero-size request
  // A length of 0 must not be taken for a missing block: the pointer still goes back to its
  // allocator.
  Release(NewDataWrapper(block, 0, allocator));
  ASSERT_EQ(allocator->freed.size(), 1u);
  EXPECT_EQ(allocator->freed[0], block);
  Release(allocator);
}

TEST_F(DataTest, AutoreleasedWrapperFreesWhenThePoolDrains) {
  auto* allocator = new CountingAllocator;
  void* block = allocator->Allocate(3);
  {
    // The inner pool holds the wrapper's sole reference, so the block is freed at the closing
    // brace, before the outer pool drains.
    base::AutoReleaseScope inner;
    DataWrapper* wrapper = NewDataWrapper(kAutoRelease, block, 3, allocator);
    EXPECT_EQ(wrapper->RefCount(), 1);
    EXPECT_TRUE(allocator->freed.empty());
  }
  EXPECT_EQ(allocator->freed.size(), 1u);
  Release(allocator);
}

}  // namespace
}  // namespace oxcore::data
