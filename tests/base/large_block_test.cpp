// Large blocks: reservations whose pages become usable as they are asked for, and blocks given
// back kept for the next reservation.
#include <gtest/gtest.h>

#include <cstring>

#include "oxcore/base/large_block.h"

namespace oxcore::base {
namespace {

TEST(LargeBlockTest, CommitsOnlyWhatIsAskedForAndKeepsSmallBlocks) {
  constexpr std::size_t kReserve = kKeptBytes;  // the largest block kept
  constexpr std::size_t kFirst = 100 * 1024;
  LargeBlock block;
  ASSERT_TRUE(ReserveLargeBlock(kReserve, kFirst, block));
  EXPECT_GE(block.reserved, kReserve);
  EXPECT_GE(block.committed, kFirst);
  EXPECT_LT(block.committed, kFirst + LargeBlockGranularity());
  auto* bytes = static_cast<unsigned char*>(block.base);
  std::memset(bytes, 1, kFirst);
  ASSERT_TRUE(CommitLargeBlock(block, 3 * kFirst));
  EXPECT_EQ(block.base, bytes);
  EXPECT_EQ(bytes[kFirst - 1], 1);
  std::memset(bytes + kFirst, 2, 2 * kFirst);
  EXPECT_FALSE(CommitLargeBlock(block, block.reserved + 1));
  EXPECT_TRUE(CommitLargeBlock(block, kFirst));  // already usable
  FreeLargeBlock(block);

  // Kept, then handed out again for a reservation it covers, its usable pages still usable.
  LargeBlock again;
  ASSERT_TRUE(ReserveLargeBlock(kReserve, kFirst, again));
  EXPECT_EQ(again.base, bytes);
  EXPECT_GE(again.committed, 3 * kFirst);
  std::memset(again.base, 3, again.committed);
  FreeLargeBlock(again);
  // A larger reservation is not kept: the next one has nothing usable yet.
  LargeBlock large;
  ASSERT_TRUE(ReserveLargeBlock(2 * kKeptBytes, kFirst, large));
  std::memset(large.base, 4, kFirst);
  FreeLargeBlock(large);
  LargeBlock fresh;
  ASSERT_TRUE(ReserveLargeBlock(2 * kKeptBytes, 0, fresh));
  EXPECT_EQ(fresh.committed, 0u);
  FreeLargeBlock(fresh);
  FreeLargeBlock(LargeBlock{});
}

}  // namespace
}  // namespace oxcore::base
