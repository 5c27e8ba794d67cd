/*
 * Makes distinct ids by XORing a relaxed atomic counter with a fixed random seed: different
 * counter values always give different results.
 */
#include "base/trace_event/trace_id.h"

#include <atomic>

#include "base/rand_util.h"

namespace base::trace_event {

namespace {

std::atomic<int32_t> g_trace_id_counter{0};

}  // namespace

uint64_t NewProcessUniqueTraceId() {
  static const uint64_t seed = RandomUint64();
  const int32_t previous = g_trace_id_counter.fetch_add(1, std::memory_order_relaxed);
  return seed ^ static_cast<uint64_t>(static_cast<int64_t>(previous));
}

}  // namespace base::trace_event
