#include "base/debug/stack_trace_record.h"

#include <memory>

#include "gtest/gtest.h"

namespace base {
namespace {

// Recurses `depth` frames deep, then captures.
__attribute__((noinline)) uint64_t CaptureAtDepth(int depth, const void** first_frame) {
  if (depth > 0) {
    const uint64_t count = CaptureAtDepth(depth - 1, first_frame);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return count;
  }
  auto record = std::make_unique<StackTraceRecord>();
  *first_frame = record->count > 0 ? record->frames[0] : nullptr;
  return record->count;
}

TEST(StackTraceRecordTest, CapturesTheCurrentStack) {
  StackTraceRecord record;
  EXPECT_GT(record.count, 1u);
  EXPECT_LE(record.count, 250u);
  // The innermost frame is this test's own code.
  EXPECT_NE(record.frames[0], nullptr);
}

TEST(StackTraceRecordTest, DeepStacksAreCutAt250Frames) {
  const void* first = nullptr;
  const uint64_t shallow = CaptureAtDepth(5, &first);
  EXPECT_LT(shallow, 250u);
  const uint64_t deep = CaptureAtDepth(400, &first);
  EXPECT_EQ(deep, 250u);
  EXPECT_NE(first, nullptr);
}

}  // namespace
}  // namespace base
