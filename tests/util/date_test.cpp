#include "oxcore/util/date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/number.h"
#include "tests/support/sys_support.h"

namespace oxcore::util {
namespace {

using systest::DescriptionOf;


class DateTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(DateTest, MillisecondsRoundHalfAwayFromZero) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double seconds;
    int64_t milliseconds;
  };
  const Case cases[] = {
      {1.5, 1500},     {0.0625, 63},        {-0.0625, -63},     {0.0, 0},
      {-1.5, -1500},   {0.0614, 61},        {-0.0614, -61},     {1e9, 1000000000000},
      {kNaN, 0},       {1e300, INT64_MAX},  {-1e300, INT64_MIN},
  };
  for (const Case& c : cases) {
    Date* date = NewDate(kAutoRelease, c.seconds);
    EXPECT_EQ(date->Milliseconds(), c.milliseconds) << "seconds: " << c.seconds;
  }
}

TEST_F(DateTest, SecondsStoredUnchangedAndHashTruncates) {
  Ref<Date> date = Ref<Date>::Adopt(NewDate(1.9));
  EXPECT_EQ(date->RefCount(), 1);
  EXPECT_EQ(date->Seconds(), 1.9);
  EXPECT_EQ(date->Hash(), 1u);
  EXPECT_EQ(NewDate(kAutoRelease, -1.9)->Hash(), 0xFFFFFFFFu);
  EXPECT_EQ(NewDate(kAutoRelease, 4294967296.0 + 7)->Hash(), 7u);
}

TEST_F(DateTest, Equality) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  Date* a = NewDate(kAutoRelease, 12.25);
  EXPECT_TRUE(a->Equals(a));
  EXPECT_TRUE(a->Equals(NewDate(kAutoRelease, 12.25)));
  EXPECT_FALSE(a->Equals(NewDate(kAutoRelease, 12.5)));
  EXPECT_FALSE(a->Equals(nullptr));
  EXPECT_FALSE(a->Equals(data::NewDouble(kAutoRelease, 12.25)));
  Date* nan = NewDate(kAutoRelease, kNaN);
  EXPECT_FALSE(nan->Equals(NewDate(kAutoRelease, kNaN)));
  EXPECT_TRUE(nan->Equals(nan));
}

TEST_F(DateTest, DescriptionIsTheLocalCTimeTextWithoutLineFeed) {
  const double times[] = {0.0, 1700000000.75, 86399.0};
  for (double seconds : times) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    const char* text = std::ctime(&t);
    ASSERT_NE(text, nullptr);
    const std::string expected(text, 24);
    const std::string described = DescriptionOf(NewDate(kAutoRelease, seconds));
    EXPECT_EQ(described, expected) << "seconds: " << seconds;
    EXPECT_EQ(described.size(), 24u);
    EXPECT_EQ(described.find('\n'), std::string::npos);
  }
}

TEST_F(DateTest, UnrenderableTimeIsDescribedBySeconds) {
  // Far beyond any year the C library renders.
  EXPECT_EQ(DescriptionOf(NewDate(kAutoRelease, 1e18)), "1000000000000000000.000000");
  EXPECT_EQ(DescriptionOf(NewDate(kAutoRelease, 1e300)).substr(0, 4), "1000");
}

}  // namespace
}  // namespace oxcore::util
