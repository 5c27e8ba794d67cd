// SubSampler: a cheap, lock-free random draw that decides whether a frequent
// event is recorded, so that a histogram sees only a random fraction of the
// events.
//
//   SubSampler sampler_;   // a member of the sampling owner
//   if (sampler_.DrawWithProbability(0.001)) RecordTheEvent();
//
// Each owner embeds its own sampler, seeded with 16 random bytes at
// construction; draws follow the xorshift128+ generator (shifts 23, 17 and
// 26), whose output's top 53 bits make a double in [0, 1). Not thread-safe:
// the owner draws from one sequence or under its own lock.
//
// Two process-wide overrides, always-sample and never-sample, are clear
// unless a test sets them; always-sample wins over never-sample.
#ifndef BASE_METRICS_SUB_SAMPLER_H_
#define BASE_METRICS_SUB_SAMPLER_H_

#include <cstdint>

namespace base {

class SubSampler {
 public:
  // Seeds the first state word, then the second, with 8 random bytes each.
  SubSampler();
  // A sampler with a known state, for tests.
  SubSampler(uint64_t word0, uint64_t word1) : state_{word0, word1} {}

  // True with probability `probability`: always for 1 or more, never for 0
  // or less (unless an override says otherwise).
  bool DrawWithProbability(double probability);

  // The generator's next output; advances the state.
  uint64_t NextOutput();

  uint64_t state_word(int index) const { return state_[index]; }

  // The process-wide overrides; tests only, with no sampler drawing at the
  // time.
  static void SetAlwaysSampleForTesting(bool always);
  static void SetNeverSampleForTesting(bool never);

 private:
  uint64_t state_[2];
};

}  // namespace base

#endif  // BASE_METRICS_SUB_SAMPLER_H_
