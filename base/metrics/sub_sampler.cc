/*
 * Turns two 64-bit state words into yes/no decisions; a draw consults the two process-wide flags
 * first and advances the state only when neither is set.
 */
#include "base/metrics/sub_sampler.h"

#include <atomic>
#include <cmath>

#include "base/rand_util.h"

namespace base {

namespace {

constinit std::atomic<bool> g_always_sample{false};
constinit std::atomic<bool> g_never_sample{false};

}  // namespace

SubSampler::SubSampler() {
  FillRandomBytes(&state_[0], sizeof(state_[0]));
  FillRandomBytes(&state_[1], sizeof(state_[1]));
}

uint64_t SubSampler::NextOutput() {
  uint64_t s1 = state_[0];
  const uint64_t s0 = state_[1];
  state_[0] = s0;
  s1 ^= s1 << 23;
  state_[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return state_[1] + s0;
}

bool SubSampler::DrawWithProbability(double probability) {
  if (g_always_sample.load(std::memory_order_relaxed)) return true;
  if (g_never_sample.load(std::memory_order_relaxed)) return false;
  // Dropping the low 11 bits leaves 53, which a double holds exactly, so the draw cannot round up
  // to 1. Output 0x800045 gives 4096 x 2^-53.
  const double draw = std::ldexp(static_cast<double>(NextOutput() >> 11), -53);
  return probability > draw;
}

void SubSampler::SetAlwaysSampleForTesting(bool always) {
  g_always_sample.store(always, std::memory_order_relaxed);
}

void SubSampler::SetNeverSampleForTesting(bool never) {
  g_never_sample.store(never, std::memory_order_relaxed);
}

}  // namespace base
