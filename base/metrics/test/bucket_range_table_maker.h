// Bucket range tables written out by hand, for tests.
//
//   std::unique_ptr<BucketRangeTable> table =
//       test::MakeBucketRangeTable({0, 1, 2, 4, INT32_MAX});
//
// The table holds `entries` in order (bucket count + 1 boundaries, as given:
// nothing is checked or sorted) and its checksum is computed from them.
#ifndef BASE_METRICS_TEST_BUCKET_RANGE_TABLE_MAKER_H_
#define BASE_METRICS_TEST_BUCKET_RANGE_TABLE_MAKER_H_

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/metrics/bucket_range_table.h"

namespace base::test {

inline std::unique_ptr<BucketRangeTable> MakeBucketRangeTable(
    std::initializer_list<int32_t> entries) {
  auto table = std::make_unique<BucketRangeTable>(entries.size());
  size_t i = 0;
  for (const int32_t entry : entries) table->set_range(i++, entry);
  table->UpdateChecksum();
  return table;
}

}  // namespace base::test

#endif  // BASE_METRICS_TEST_BUCKET_RANGE_TABLE_MAKER_H_
