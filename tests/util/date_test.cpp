#include "oxcore/util/date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/number.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"
#include "tests/support/io_fake_channel.h"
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
      {1.5, 1500},
      {0.0625, 63},
      {-0.0625, -63},
      {0.0, 0},
      {-1.5, -1500},
      {0.0614, 61},
      {-0.0614, -61},
      {1e9, 1000000000000},
      {kNaN, 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      // The product is rounded to a double before it is rounded to milliseconds, on every target
      // alike: -1.2345 * 1000 is -1234.5 as a double (-1234.4999... kept in x87 precision).
      {-1.2345, -1235},
      {1.2345, 1235},
      {-0.0005, -1},
      {2.0009765625, 2001},
      // Above 2^52 the product is integral and stays as it is (adding 0.5 rounded odd counts up).
      {4503599627370497.0 / 1000.0, 4503599627370497},
      {-4503599627370497.0 / 1000.0, -4503599627370497},
      {4503599627370499.0 / 1000.0, 4503599627370499},
      {9007199254740991.0 / 1000.0, 9007199254740990},
  };
  for (const Case& c : cases) {
    Date* date = NewDate(kAutoRelease, c.seconds);
    EXPECT_EQ(date->Milliseconds(), c.milliseconds) << "seconds: " << c.seconds;
  }
}

// Milliseconds that travel through the wire and back come back as they went wherever the seconds
// tell a count from its neighbours (below 2^43 s, about 8.8e15 ms); up to 2^53 ms, where two
// counts may share one double of seconds, a count may move by one on its first trip, then stays.
TEST_F(DateTest, MillisecondsDoNotDriftOnRoundTripsThroughTheWire) {
  const int64_t cases[] = {1,
                           -1,
                           1234567890123,
                           (int64_t{1} << 51) + 1,
                           (int64_t{1} << 52) + 1,
                           (int64_t{1} << 52) + 3,
                           -((int64_t{1} << 52) + 1),
                           (int64_t{1} << 53) - 1,
                           (int64_t{1} << 53) - 3,
                           (int64_t{1} << 53) - 2,
                           -((int64_t{1} << 53) - 1),
                           4501400675483648,  // drifted by one on every trip (a fuzz finding)
                           -4501400675483648,
                           (int64_t{1} << 52) - 1,
                           (int64_t{1} << 43) * 1000 + 1,
                           8796093022208999};
  constexpr int64_t kDistinct = (int64_t{1} << 43) * 1000;
  Ref<iotest::FakeChannel> in = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  Ref<iotest::FakeChannel> out = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(in, 8192),
                                                      io::BufferedWriter::Create(out, 8192));
  const auto trip = [&](int64_t milliseconds) {
    const auto bits = static_cast<uint64_t>(milliseconds);
    iotest::Bytes wire = {0, 0, 0, 9};
    for (int shift = 56; shift >= 0; shift -= 8)
      wire.push_back(static_cast<uint8_t>(bits >> shift));
    in->AddInput(wire);
    serializer->Serialize(serializer->Deserialize());
    serializer->Flush();
    const iotest::Bytes back = out->TakeOutput();
    uint64_t result = 0;
    for (std::size_t i = 4; i < back.size(); ++i) result = (result << 8) | back[i];
    return static_cast<int64_t>(result);
  };
  for (const int64_t milliseconds : cases) {
    const int64_t once = trip(milliseconds);
    if (std::abs(milliseconds) < kDistinct)
      EXPECT_EQ(once, milliseconds);
    else
      EXPECT_LE(std::abs(once - milliseconds), 1) << milliseconds;
    EXPECT_EQ(trip(once), once) << milliseconds;
    EXPECT_EQ(trip(trip(once)), once) << milliseconds;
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
