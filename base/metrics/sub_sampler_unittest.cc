/*
 * Checks the sampler from known states, where outputs can be worked out by hand, and from random
 * seeds, where only statistical bounds hold. The override flags belong to the process, so the test
 * that sets them also clears them, or later draws would ignore their probability.
 */
#include "base/metrics/sub_sampler.h"

#include <cmath>
#include <cstdint>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SubSamplerTest, OneStepOfTheGenerator) {
  SubSampler sampler(1, 2);
  // s1 becomes 1 ^ (1 << 23) = 0x800001. Xored with s0 = 2 and s1 >> 17 = 0x40 it gives 0x800043,
  // and adding s0 gives 0x800045.
  EXPECT_EQ(sampler.NextOutput(), 0x800045u);
  EXPECT_EQ(sampler.state_word(0), 2u);
  EXPECT_EQ(sampler.state_word(1), 0x800043u);
}

TEST(SubSamplerTest, DrawsCompareTheProbabilityWithTheTop53Bits) {
  // From the state (1, 2) the first draw is 4096 x 2^-53, and the test is
  // strictly greater.
  const double draw = std::ldexp(4096.0, -53);
  struct Case {
    double probability;
    bool drawn;
  };
  const Case kCases[] = {
      {std::ldexp(4097.0, -53), true},
      {draw, false},
      {std::ldexp(4095.0, -53), false},
      {0.0, false},
      {-1.0, false},
      {1.0, true},
      {2.0, true},
      {NAN, false},
  };
  for (const Case& test_case : kCases) {
    // A new sampler per case, so that each one compares against the same first draw.
    SubSampler sampler(1, 2);
    EXPECT_EQ(sampler.DrawWithProbability(test_case.probability), test_case.drawn)
        << test_case.probability;
  }
}

TEST(SubSamplerTest, EdgeProbabilitiesHoldForEveryDraw) {
  // Every draw lies in [0, 1): 1 always wins and 0 never does.
  SubSampler sampler(0x0123456789ABCDEFu, 0xFEDCBA9876543210u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(sampler.DrawWithProbability(1.0));
    ASSERT_FALSE(sampler.DrawWithProbability(0.0));
  }
}

TEST(SubSamplerTest, ARareProbabilityDrawsAboutThatOften) {
  // 10^6 draws at 0.001: 1000 expected, standard deviation about 32.
  for (SubSampler sampler : {SubSampler(1, 2), SubSampler(0xDEADBEEF, 0x12345678), SubSampler()}) {
    int drawn = 0;
    for (int i = 0; i < 1000000; ++i) drawn += sampler.DrawWithProbability(0.001);
    // The bounds lie 150 from the mean, almost five standard deviations, so the randomly seeded
    // sampler very rarely misses them.
    EXPECT_GT(drawn, 850);
    EXPECT_LT(drawn, 1150);
  }
}

TEST(SubSamplerTest, OverridesWinOverTheDraw) {
  SubSampler sampler(1, 2);
  SubSampler::SetNeverSampleForTesting(true);
  EXPECT_FALSE(sampler.DrawWithProbability(1.0));
  // Never-sample is still set here, which shows that always-sample wins.
  SubSampler::SetAlwaysSampleForTesting(true);
  EXPECT_TRUE(sampler.DrawWithProbability(0.0));
  SubSampler::SetAlwaysSampleForTesting(false);
  SubSampler::SetNeverSampleForTesting(false);
  // The overrides consume no draw: the state is still the initial one.
  EXPECT_EQ(sampler.state_word(0), 1u);
  EXPECT_TRUE(sampler.DrawWithProbability(std::ldexp(4097.0, -53)));
}

TEST(SubSamplerTest, SeededSamplersDiffer) {
  const SubSampler first;
  const SubSampler second;
  EXPECT_FALSE(first.state_word(0) == second.state_word(0) &&
               first.state_word(1) == second.state_word(1));
}

}  // namespace
}  // namespace base
