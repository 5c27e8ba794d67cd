/*
 * Runs the time arithmetic on raw microsecond counts and compares raw results, so the infinities,
 * which are just the int64 limits, are checked exactly. Tick times go through a shorter set that
 * shows the same saturation. Combining opposite infinities ends the process, so those cases stay
 * out of the table and run as death tests.
 */
#include "base/time/time_span.h"

#include <cstdint>
#include <limits>

#include "base/time/tick_time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TimeSpan Us(int64_t us) { return TimeSpan::FromMicroseconds(us); }

TEST(TimeSpanTest, SaturatingAdditionAndSubtraction) {
  struct Case {
    int64_t a;
    char op;
    int64_t b;
    int64_t expected;
  };
  // kMax and kMin are the infinities here, so kMax - 1 and kMin + 1 are the largest and smallest
  // finite counts, one step away from clamping.
  const Case cases[] = {
      {5, '+', 7, 12},
      {-5, '-', 7, -12},
      // Finite overflow clamps to the infinity of its sign.
      {kMax - 1, '+', 2, kMax},
      {kMin + 1, '+', -2, kMin},
      {kMin + 1, '-', 2, kMin},
      {kMax - 1, '-', -2, kMax},
      // An infinite right operand wins.
      {42, '+', kMax, kMax},
      {42, '+', kMin, kMin},
      {42, '-', kMax, kMin},
      {42, '-', kMin, kMax},
      // Infinity plus or minus any finite span stays infinite.
      {kMax, '+', -5, kMax},
      {kMax, '-', 5, kMax},
      {kMin, '+', 5, kMin},
      {kMin, '-', -5, kMin},
      // Same infinities combine.
      {kMax, '+', kMax, kMax},
      {kMin, '+', kMin, kMin},
      {kMax, '-', kMin, kMax},
      {kMin, '-', kMax, kMin},
  };
  for (const Case& c : cases) {
    const TimeSpan result = c.op == '+' ? Us(c.a) + Us(c.b) : Us(c.a) - Us(c.b);
    EXPECT_EQ(result.InMicroseconds(), c.expected) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(TimeSpanTest, TickTimeArithmeticFollowsTheSameRules) {
  // Ten below plus infinity: adding 11 overflows by one and must clamp instead of wrapping to a
  // negative time.
  const TickTime t = TickTime::FromMicroseconds(kMax - 10);
  EXPECT_TRUE((t + Us(11)).is_max());
  EXPECT_EQ((TickTime::FromMicroseconds(100) - TickTime::FromMicroseconds(30)), Us(70));
  EXPECT_TRUE((TickTime::Max() - TickTime::FromMicroseconds(30)).is_max());
  EXPECT_TRUE((TickTime::FromMicroseconds(30) - TickTime::Max()).is_min());
  EXPECT_TRUE((TickTime::Max() + Us(-1000)).is_max());
}

TEST(TimeSpanDeathTest, OppositeInfinitiesStopTheProcess) {
  EXPECT_DEATH(Us(kMax) + Us(kMin), "Check failed: false\\. time arithmetic on opposite");
  EXPECT_DEATH(Us(kMin) + Us(kMax), "opposite infinities");
  // Subtraction fails on equal infinities, not on different ones, because +inf - +inf amounts to
  // +inf + -inf.
  EXPECT_DEATH(Us(kMax) - Us(kMax), "opposite infinities");
  EXPECT_DEATH(Us(kMin) - Us(kMin), "opposite infinities");
  EXPECT_DEATH(TickTime::Max() + TimeSpan::Min(), "opposite infinities");
}

TEST(TimeSpanTest, RemainderLeavesInfinitiesAndZeroDivisorsAlone) {
  EXPECT_EQ(Us(10) % Us(4), Us(2));
  EXPECT_EQ(Us(-10) % Us(4), Us(-2));  // sign of the left operand
  EXPECT_EQ(Us(10) % Us(0), Us(10));
  EXPECT_EQ(Us(10) % TimeSpan::Max(), Us(10));
  EXPECT_TRUE((TimeSpan::Max() % Us(4)).is_max());
  EXPECT_TRUE((TimeSpan::Min() % Us(4)).is_min());
}

TEST(TimeSpanTest, NegationSwapsInfinities) {
  EXPECT_TRUE((-TimeSpan::Max()).is_min());
  EXPECT_TRUE((-TimeSpan::Min()).is_max());
  EXPECT_EQ(-Us(7), Us(-7));
}

TEST(TimeSpanTest, MillisecondConversions) {
  struct Case {
    int64_t us;
    int64_t rounded_up;
    int64_t truncated;
  };
  // Rounding up means toward plus infinity: -1500 divides to -1, and -1000 is not below -1500, so
  // it stays -1. For kMax - 1 the division drops 806 microseconds, so the rounded value is one
  // more than the truncated one.
  const Case cases[] = {
      {0, 0, 0},         {1, 1, 0},          {999, 1, 0},        {1000, 1, 1},
      {1001, 2, 1},      {1500, 2, 1},       {-1, 0, 0},         {-1500, -1, -1},
      {kMax, kMax, kMax}, {kMin, kMin, kMin}, {kMax - 1, kMax / 1000 + 1, kMax / 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Us(c.us).InMillisecondsRoundedUp(), c.rounded_up) << c.us;
    EXPECT_EQ(Us(c.us).InMilliseconds(), c.truncated) << c.us;
  }
}

TEST(TimeSpanTest, CoarseUnitsSaturate) {
  EXPECT_EQ(TimeSpan::FromDays(30).InMicroseconds(), 2592000000000);
  EXPECT_EQ(TimeSpan::FromDays(1).InMicroseconds(), 86400000000);
  EXPECT_EQ(TimeSpan::FromMilliseconds(3).InMicroseconds(), 3000);
  EXPECT_TRUE(TimeSpan::FromMilliseconds(kMax).is_max());
  // The product overflows, and the sign of the input picks the infinity.
  EXPECT_TRUE(TimeSpan::FromSeconds(kMin / 2).is_min());
}

}  // namespace
}  // namespace base
