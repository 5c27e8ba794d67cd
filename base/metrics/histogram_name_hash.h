// The identity of a histogram: a hash of its name.
//
// HashHistogramName is the first 8 bytes of the MD5 digest of the name's
// bytes (no terminator) read big-endian; it keys the statistics recorder,
// sample sets and persistent records, and names profiler metadata.
// HashHistogramName32 is the first 4 bytes of the same digest. Pure
// functions; any thread may call.
#ifndef BASE_METRICS_HISTOGRAM_NAME_HASH_H_
#define BASE_METRICS_HISTOGRAM_NAME_HASH_H_

#include <cstdint>
#include <string_view>

namespace base {

uint64_t HashHistogramName(std::string_view name);
uint32_t HashHistogramName32(std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_NAME_HASH_H_
