// The literal cache: one immortal literal per text, process-wide, whichever pointer or thread
// registers it first; lookups while other threads insert; the end of the process when it is full.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/literal_cache.h"
#include "tests/support/text_support.h"

namespace oxcore::impl {
namespace {

using data::EmptyString;
using data::IOXString;
using data::Literal;
using texttest::UnitsOf;

// Static texts for literals (a literal keeps its text pointer for the whole run).
constexpr char kAbc[] = "abc";

class LiteralCacheTest : public ::testing::Test {
 protected:
  base::AutoReleaseScope pool_;
};

TEST_F(LiteralCacheTest, LiteralsAreInterned) {
  static constexpr char kOtherAbc[] = "abc";
  static constexpr char kAbcd[] = "abcd";
  IOXString* first = Literal(kAbc, 3);
  EXPECT_EQ(Literal(kAbc, 3), first);
  EXPECT_EQ(Literal(kOtherAbc, 3), first) << "equal text through another pointer";
  EXPECT_NE(static_cast<const void*>(kOtherAbc), static_cast<const void*>(kAbc));
  EXPECT_NE(Literal(kAbcd, 4), first);
  EXPECT_EQ(Literal(kAbcd, 4)->Length(), 4);
  static constexpr char kUnique[] = "only-in-this-test";
  static constexpr char kUniqueAgain[] = "only-in-this-test";
  IOXString* unique = Literal(kUnique);
  EXPECT_EQ(Literal(kUniqueAgain), unique);
  EXPECT_EQ(static_cast<OXLiteral*>(unique)->Text(), kUnique) << "first pointer is kept";
  EXPECT_EQ(EmptyString(), Literal("", 0));
  EXPECT_EQ(EmptyString()->Length(), 0);

  // Immortal: counting changes nothing and the object stays.
  Retain(first);
  Release(first);
  Release(first);
  AutoRelease(first);
  EXPECT_TRUE(first->IsImmortal());
  EXPECT_EQ(UnitsOf(first), u"abc");
}

TEST_F(LiteralCacheTest, LiteralsOfALongerAndAShorterTextDoNotMatch) {
  static constexpr char kLonger[] = "prefix-match-longer";
  static constexpr char kShorter[] = "prefix-match";
  IOXString* longer = Literal(kLonger);
  IOXString* shorter = Literal(kShorter);
  EXPECT_NE(longer, shorter);
  EXPECT_EQ(shorter->Length(), 12);
  EXPECT_EQ(Literal(kLonger), longer);
}

TEST_F(LiteralCacheTest, LiteralCacheIsThreadSafeForTheSameNewText) {
  static constexpr char kShared[] = "literal-from-two-threads";
  IOXString* results[2] = {};
  std::thread other([&] { results[1] = Literal(kShared); });
  results[0] = Literal(kShared);
  other.join();
  EXPECT_EQ(results[0], results[1]);
}

// Lookups take no lock: threads that look texts up while others insert new ones still get one
// literal per text, the one made from the first pointer registered.
TEST_F(LiteralCacheTest, LiteralLookupsWhileOtherThreadsInsertGiveOneLiteralPerText) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 48;
  static char texts[kThreads][kTexts][32];  // equal texts, a pointer of its own per thread
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) std::snprintf(texts[t][i], 32, "concurrent-literal-%d", i);
  }
  IOXString* found[kThreads][kTexts] = {};
  bool changed[kThreads][kTexts] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &found, &changed] {
      for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < kTexts; ++k) {
          const int i = (k * 5 + t * 11) % kTexts;  // each thread in its own order
          IOXString* literal = Literal(texts[t][i], static_cast<int32_t>(std::strlen(texts[t][i])));
          if (found[t][i] == nullptr) found[t][i] = literal;
          if (found[t][i] != literal) changed[t][i] = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kTexts; ++i) {
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_FALSE(changed[t][i]) << "text " << i << ", thread " << t;
      EXPECT_EQ(found[t][i], found[0][i]) << "text " << i << ", thread " << t;
    }
    const char* kept = static_cast<OXLiteral*>(found[0][i])->Text();
    bool oneOfTheThreads = false;
    for (int t = 0; t < kThreads; ++t) oneOfTheThreads = oneOfTheThreads || kept == texts[t][i];
    EXPECT_TRUE(oneOfTheThreads) << "the literal keeps a registered pointer";
  }
}

// A cache that overflows ends the process. Run in a child process, so the parent's cache is
// untouched.
void FillLiteralCacheThenAddOneMore() {
  static char texts[OXLiteralCache::kSlots][24];
  OXLiteralCache& cache = OXLiteralCache::Instance();
  int next = 0;
  while (cache.Count() < OXLiteralCache::kCapacity) {
    std::snprintf(texts[next], sizeof texts[next], "overrun-%d", next);
    Literal(texts[next], static_cast<int32_t>(std::strlen(texts[next])));
    ++next;
  }
  // Texts already in the full cache are still found.
  static constexpr char kAgain[] = "overrun-0";
  if (Literal(kAgain) != Literal(texts[0], 9) || cache.Count() != OXLiteralCache::kCapacity) {
    std::fprintf(stderr, "lookup in the full cache failed\n");
    std::fflush(stderr);
    std::abort();
  }
  std::snprintf(texts[next], sizeof texts[next], "overrun-%d", next);
  Literal(texts[next], static_cast<int32_t>(std::strlen(texts[next])));
}

TEST(LiteralCacheDeathTest, TheLiteralAfterCapacityIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FillLiteralCacheThenAddOneMore(), "Literal Cache overrun!");
  EXPECT_DEATH(FillLiteralCacheThenAddOneMore(), "oxcore::impl::OXLiteralCache::Add");
}

}  // namespace
}  // namespace oxcore::impl
